#include "accounts/presets.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts/address.h"

namespace vrel {
namespace {

TEST(Presets, TableHasTheEightProvidersInOrder) {
  struct Row {
    const char* key;
    const char* name;
    size_t domains;
    uint16_t imap_port, smtp_port;
    bool local_part, saves_sent, app_password;
  };
  const Row want[] = {
      {"gmail", "Gmail", 2, 993, 465, false, true, true},    {"telia", "Telia", 1, 993, 465, false, false, false},
      {"icloud", "iCloud", 3, 993, 587, true, false, true},  {"yahoo", "Yahoo", 6, 993, 465, false, false, true},
      {"aol", "AOL", 3, 993, 465, false, false, true},       {"gmx", "GMX", 4, 993, 465, false, false, false},
      {"onecom", "One.com", 0, 993, 465, false, false, false}, {"loopia", "Loopia", 0, 993, 465, false, false, false},
  };
  auto presets = provider_presets();
  ASSERT_EQ(presets.size(), std::size(want));
  std::set<std::string_view> domains, hosts;
  for (size_t i = 0; i < presets.size(); ++i) {
    const auto& p = presets[i];
    EXPECT_EQ(p.key, want[i].key);
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.domains.size(), want[i].domains) << p.key;
    EXPECT_EQ(p.imap_port, want[i].imap_port) << p.key;
    EXPECT_EQ(p.smtp_port, want[i].smtp_port) << p.key;
    EXPECT_EQ(p.login_with_local_part, want[i].local_part) << p.key;
    EXPECT_EQ(p.server_saves_sent, want[i].saves_sent) << p.key;
    EXPECT_EQ(p.app_password, want[i].app_password) << p.key;
    EXPECT_FALSE(p.imap_host.empty());
    EXPECT_TRUE(hosts.insert(p.imap_host).second) << "shared incoming host " << p.imap_host;
    for (auto d : p.domains) {
      EXPECT_TRUE(domains.insert(d).second) << "shared domain " << d;
      EXPECT_EQ(address_domain(d), d);
      EXPECT_EQ(provider_by_domain(d), &p);
    }
    EXPECT_EQ(provider_by_key(p.key), &p);
  }
  EXPECT_EQ(provider_by_key("loopia")->imap_host, provider_by_key("loopia")->smtp_host);
  EXPECT_EQ(provider_by_key("Gmail"), nullptr);
  EXPECT_EQ(provider_by_key("custom"), nullptr);
}

TEST(Presets, FixedTexts) {
  EXPECT_EQ(MICROSOFT_REFUSAL.size(), 113u);
  auto e = unsupported_provider_error();
  EXPECT_EQ(e.kind, ErrorKind::Unsupported);
  EXPECT_EQ(e.message, MICROSOFT_REFUSAL);
  EXPECT_EQ(provider_by_key("telia")->help, "Telia: samma lösenord som när du loggar in på Telias webbvrel.");
  EXPECT_TRUE(provider_by_key("gmail")->help.starts_with("Gmail: skapa ett app-lösenord på "));
}

TEST(Presets, ProviderForDomain) {
  struct Case {
    const char* domain;
    ProviderClass::Kind kind;
  };
  const Case cases[] = {
      {"gmail.com", ProviderClass::Preset},         {"GMAIL.COM", ProviderClass::Other},
      {"outlook.com", ProviderClass::Microsoft},    {"live.se", ProviderClass::Microsoft},
      {"hotmail.co.uk", ProviderClass::Microsoft},  {"msn", ProviderClass::Microsoft},
      {"windowslive.com", ProviderClass::Microsoft}, {"outlook.a.b.c", ProviderClass::Other},
      {"mail.outlook.com", ProviderClass::Other},   {"Outlook.com", ProviderClass::Other},
      {"outlookx.com", ProviderClass::Other},       {"example.se", ProviderClass::Other},
      {"", ProviderClass::Other},
  };
  for (const auto& c : cases) {
    auto got = provider_for_domain(c.domain);
    EXPECT_EQ(got.kind, c.kind) << c.domain;
    EXPECT_EQ(got.preset != nullptr, c.kind == ProviderClass::Preset) << c.domain;
  }
}

TEST(Presets, CleanPassword) {
  struct Case {
    const char* provider;
    const char* typed;
    const char* want;
  };
  const Case cases[] = {
      {"gmail", "abcd efgh ijkl mnop", "abcdefghijklmnop"},
      {"gmail", " abcd\tefgh ", "abcd\tefgh"},
      {"icloud", "a b", "ab"},
      {"telia", "  abcd efgh ijkl mnop \n", "abcd efgh ijkl mnop"},
      {"custom", "\u00a0hemligt\u3000", "hemligt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_password(c.provider, c.typed), c.want) << c.provider << c.typed;
}

TEST(Presets, AppPasswordHint) {
  auto account = [](const char* provider) {
    Account a;
    a.provider = provider;
    a.imap_host = "imap.x.se";
    return a;
  };
  const AppError refused = AppError::auth("Fel lösenord.");
  EXPECT_EQ(app_password_hint(refused, account("gmail")).message,
            "Inloggningen misslyckades. Gmail kräver ett app-lösenord (16 bokstäver) – inte det vanliga lösenordet. "
            "Se instruktionen nedan.");
  EXPECT_EQ(app_password_hint(refused, account("yahoo")),
            AppError::auth("Inloggningen misslyckades. Yahoo kräver ett app-lösenord – inte det vanliga lösenordet. "
                           "Se instruktionen nedan."));
  EXPECT_EQ(app_password_hint(refused, account("telia")), refused);
  EXPECT_EQ(app_password_hint(refused, account("custom")), refused);
  const AppError offline = AppError::offline("Ingen förbindelse.");
  EXPECT_EQ(app_password_hint(offline, account("gmail")), offline);
}

TEST(Presets, ApplyProvider) {
  Account a;
  a.provider = "custom";
  a.imap_host = "imap.x.se";
  a.app_password = true;
  apply_provider(a);
  EXPECT_EQ(a.label, "imap.x.se");
  EXPECT_EQ(a.password_help, DEFAULT_PASSWORD_HELP);
  EXPECT_FALSE(a.app_password);

  a.username = "kvar";
  apply_preset(a, *provider_by_key("icloud"));
  apply_provider(a);
  EXPECT_EQ(a.provider, "icloud");
  EXPECT_EQ(a.imap_host, "imap.mail.me.com");
  EXPECT_EQ(a.smtp_port, 587);
  EXPECT_EQ(a.username, "kvar");
  EXPECT_EQ(a.label, "iCloud");
  EXPECT_TRUE(a.app_password);
}

TEST(Presets, ProviderInfoForAddresses) {
  const std::string gmail = R"({"label":"Gmail","help":")" + std::string(provider_by_key("gmail")->help) +
                            R"(","app_password":true,"unsupported":false})";
  const std::string microsoft = R"({"label":"Microsoft","help":")" + std::string(MICROSOFT_REFUSAL) +
                                R"(","app_password":false,"unsupported":true})";
  struct Case {
    const char* email;
    std::string want;  // compact JSON, "null" for none
  };
  const Case cases[] = {
      {"anna@gmail.com", gmail},
      {"Anna@GMail.COM  ", gmail},
      {"gmail.com", gmail},
      {"a@b@googlemail.com", gmail},
      {"x@outlook.com", microsoft},
      {"x@hotmail.se", microsoft},
      {"x@mail.outlook.com", "null"},
      {"x@example.se", "null"},
      {"x@loopia.se", "null"},
  };
  for (const auto& c : cases) {
    auto info = provider_info_for_address(c.email);
    EXPECT_EQ(info ? provider_info_json(*info).dump() : "null", c.want) << c.email;
  }
}

TEST(Presets, AddressDomain) {
  EXPECT_EQ(address_domain("Anna@Example.SE"), "example.se");
  EXPECT_EQ(address_domain(" HELA.SE\u00a0"), "hela.se");
  EXPECT_EQ(address_domain("a@b@C.se"), "c.se");
  EXPECT_EQ(address_domain("x@ÅÄÖ.se"), "ÅÄÖ.se");
  EXPECT_EQ(address_domain("x@"), "");
}

}  // namespace
}  // namespace vrel
