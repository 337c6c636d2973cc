#include "accounts/presets.h"

#include <array>

#include "accounts/address.h"
#include "util/text.h"

namespace vrel {

namespace {

// Mail domains per provider, country variants and older brand names included. One.com and
// Loopia host their customers' own domains, so they are found through MX or the typed server.
constexpr std::array<std::string_view, 2> kGmailDomains = {"gmail.com", "googlemail.com"};
constexpr std::array<std::string_view, 1> kTeliaDomains = {"telia.com"};
constexpr std::array<std::string_view, 3> kIcloudDomains = {"icloud.com", "me.com", "mac.com"};
constexpr std::array<std::string_view, 6> kYahooDomains = {"yahoo.com",  "yahoo.se",  "yahoo.co.uk",
                                                           "yahoo.de",   "ymail.com", "rocketmail.com"};
constexpr std::array<std::string_view, 3> kAolDomains = {"aol.com", "aim.com", "aol.co.uk"};
constexpr std::array<std::string_view, 4> kGmxDomains = {"gmx.net", "gmx.de", "gmx.at", "gmx.com"};

const std::array<ProviderPreset, 8> kPresets = {{
    {"gmail", "Gmail", kGmailDomains,
     "Gmail: skapa ett app-lösenord på myaccount.google.com/apppasswords och klistra in de 16 bokstäverna. "
     "När Google-lösenordet byts slutar de gamla app-lösenorden att fungera.",
     "imap.gmail.com", 993, "smtp.gmail.com", 465, false, true, true},
    {"telia", "Telia", kTeliaDomains, "Telia: samma lösenord som när du loggar in på Telias webbvrel.",
     "imap.telia.com", 993, "smtp.telia.com", 465, false, false, false},
    {"icloud", "iCloud", kIcloudDomains,
     "iCloud kräver ett appspecifikt lösenord. Skapa det på appleid.apple.com under Inloggning och säkerhet "
     "→ Appspecifika lösenord, och skriv in det här.",
     "imap.mail.me.com", 993, "smtp.mail.me.com", 587, true, false, true},
    {"yahoo", "Yahoo", kYahooDomains,
     "Yahoo kräver ett app-lösenord. Skapa det på login.yahoo.com under Kontosäkerhet → Skapa app-lösenord, "
     "och skriv in det här.",
     "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, false, false, true},
    {"aol", "AOL", kAolDomains,
     "AOL kräver ett app-lösenord. Skapa det på login.aol.com under Kontosäkerhet → Skapa app-lösenord, "
     "och skriv in det här.",
     "imap.aol.com", 993, "smtp.aol.com", 465, false, false, true},
    {"gmx", "GMX", kGmxDomains,
     "GMX: slå först på ”POP3 & IMAP” i GMX webbvrel under Inställningar. Använd sedan det vanliga lösenordet.",
     "imap.gmx.net", 993, "mail.gmx.net", 465, false, false, false},
    {"onecom", "One.com", {}, "Använd lösenordet för e-postadressen (samma som i One.coms webbvrel).",
     "imap.one.com", 993, "send.one.com", 465, false, false, false},
    {"loopia", "Loopia", {}, "Använd lösenordet för e-postadressen (samma som i Loopias webbvrel).",
     "mailcluster.loopia.se", 993, "mailcluster.loopia.se", 465, false, false, false},
}};

constexpr std::array<std::string_view, 6> kMicrosoftFirstLabels = {"msn",      "live",     "outlook",
                                                                   "hotmail",  "passport", "windowslive"};

}  // namespace

std::span<const ProviderPreset> provider_presets() { return kPresets; }

const ProviderPreset* provider_by_key(std::string_view key) {
  for (const auto& p : kPresets)
    if (p.key == key) return &p;
  return nullptr;
}

const ProviderPreset* provider_by_domain(std::string_view domain) {
  for (const auto& p : kPresets)
    for (auto d : p.domains)
      if (d == domain) return &p;
  return nullptr;
}

ProviderClass provider_for_domain(std::string_view domain) {
  if (const auto* p = provider_by_domain(domain)) return {ProviderClass::Preset, p};
  auto first = domain.substr(0, domain.find('.'));
  bool microsoft_label = false;
  for (auto l : kMicrosoftFirstLabels)
    if (l == first) microsoft_label = true;
  if (!microsoft_label) return {};
  size_t dots = 0;
  for (char c : domain)
    if (c == '.') ++dots;
  // "outlook.com" and "live.co.uk" are Microsoft's; "outlook.mail.example.com" is not.
  if (dots <= 2) return {ProviderClass::Microsoft, nullptr};
  return {};
}

AppError unsupported_provider_error() { return AppError::unsupported(std::string(MICROSOFT_REFUSAL)); }

void apply_preset(Account& a, const ProviderPreset& p) {
  a.provider = p.key;
  a.imap_host = p.imap_host;
  a.imap_port = p.imap_port;
  a.smtp_host = p.smtp_host;
  a.smtp_port = p.smtp_port;
}

void apply_provider(Account& a) {
  if (const auto* p = provider_by_key(a.provider)) {
    a.label = p->name;
    a.password_help = p->help;
    a.app_password = p->app_password;
  } else {
    a.label = a.imap_host;
    a.password_help = DEFAULT_PASSWORD_HELP;
    a.app_password = false;
  }
}

std::string clean_password(std::string_view provider_key, std::string_view typed) {
  const auto* p = provider_by_key(provider_key);
  if (p && p->app_password) {
    std::string out;
    out.reserve(typed.size());
    for (char c : typed)
      if (c != ' ') out += c;
    return out;
  }
  return std::string(trim(typed));
}

AppError app_password_hint(const AppError& e, const Account& a) {
  if (e.kind != ErrorKind::Auth) return e;
  const auto* p = provider_by_key(a.provider);
  if (!p || !p->app_password) return e;
  std::string what = a.provider == "gmail" ? "ett app-lösenord (16 bokstäver)" : "ett app-lösenord";
  return AppError::auth("Inloggningen misslyckades. " + std::string(p->name) + " kräver " + what +
                        " – inte det vanliga lösenordet. Se instruktionen nedan.");
}

nlohmann::ordered_json provider_info_json(const ProviderInfo& info) {
  nlohmann::ordered_json j;
  j["label"] = info.label;
  j["help"] = info.help;
  j["app_password"] = info.app_password;
  j["unsupported"] = info.unsupported;
  return j;
}

std::optional<ProviderInfo> provider_info_for_address(std::string_view email) {
  auto domain = address_domain(email);
  if (const auto* p = provider_by_domain(domain))
    return ProviderInfo{std::string(p->name), std::string(p->help), p->app_password, false};
  if (provider_for_domain(domain).kind == ProviderClass::Microsoft)
    return ProviderInfo{"Microsoft", std::string(MICROSOFT_REFUSAL), false, true};
  return std::nullopt;
}

}  // namespace vrel
