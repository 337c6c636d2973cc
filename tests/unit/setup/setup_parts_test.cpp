// The parts of account set-up that need no server: cleaning typed settings, the signature
// rules, the colour palette, the MX rules and the choice of a probe winner.
#include <gtest/gtest.h>

#include <limits>

#include "setup/add_account.h"
#include "setup/maintenance.h"
#include "setup/probe.h"
#include "setup/servers.h"

namespace vrel {
namespace {

TEST(ServerHost, CleaningTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"  IMAP.Example.SE  ", "imap.example.se"},
      {"imaps://Mail.Example.se:993/INBOX", "mail.example.se"},
      {"https://x://imap.example.se", "imap.example.se"},
      {"imap.example.se.", "imap.example.se"},
      {"imap.example.se...", "imap.example.se"},
      {"[::1]:993", "[::1]"},
      {"imap.example.se:", "imap.example.se"},
      {"imap.example.se:abc", "imap.example.se:abc"},
      {"imap.example.se extra", "imap.example.se"},
      {"ÅÄÖ.Example.se", "ÅÄÖ.example.se"},
      {" / ", ""},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(server_host(typed), want) << typed;
}

TEST(ServerSettings, ChecksInOrder) {
  auto s = [](const char* in, uint16_t ip, const char* out, uint16_t op) { return Servers{in, ip, out, op, ""}; };
  struct Case {
    Servers typed;
    const char* error;  // nullptr: valid
  };
  // The rows fix the order of the checks: incoming host, outgoing host, then the ports. The third
  // row lacks both the outgoing host and the incoming port and gets the host's message. A host of
  // " / " counts as missing because cleaning leaves nothing of it.
  const Case cases[] = {
      {s("", 993, "", 0), "Skriv namnet på servern för inkommande e-post."},
      {s(" / ", 993, "smtp.x.se", 465), "Skriv namnet på servern för inkommande e-post."},
      {s("imap.x.se", 0, "", 0), "Skriv namnet på servern för utgående e-post."},
      {s("imap.x.se", 0, "smtp.x.se", 465), "Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående)."},
      {s("imap.x.se", 993, "smtp.x.se", 0), "Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående)."},
      {s("IMAP.x.se:993", 993, "smtp.x.se", 587), nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_server_settings(c.typed);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.typed.imap_host;
      EXPECT_EQ(r.error(), AppError::input(c.error));
    } else {
      ASSERT_TRUE(r.ok());
      // The result carries the cleaned host, not the typed one: "IMAP.x.se:993" comes back in
      // small letters and without its port.
      EXPECT_EQ(r->imap_host, "imap.x.se");
    }
  }
}

TEST(ServerSettings, PortsOutsideTheirRangeAreRefusedPerSide) {
  const std::string incoming =
      "Portnumret för inkommande e-post måste vara ett tal från 1 till 65535 (vanligast är 993).";
  const std::string outgoing =
      "Portnumret för utgående e-post måste vara ett tal från 1 till 65535 (vanligast är 465 eller 587).";
  const std::string missing = "Skriv ett portnummer (vanligast är 993 för inkommande och 465 för utgående).";
  struct Case {
    // Wider than a port so that the typed number reaches the check unchanged. Cut to 16 bits,
    // 65536 would become 0 and get the wrong message, and 65537 would pass as 1.
    int64_t port;
    std::string error;  // empty: accepted
  };
  // "range" is a marker that the loop swaps for the text of the side under test. Zero counts as
  // not filled in, so it has one message for both sides.
  const Case cases[] = {
      {0, missing}, {1, ""}, {65535, ""}, {65536, "range"}, {99999, "range"}, {-1, "range"}, {-993, "range"},
      {std::numeric_limits<int64_t>::max(), "range"}, {std::numeric_limits<int64_t>::min(), "range"},
  };
  for (const auto& c : cases) {
    for (bool in : {true, false}) {
      // The other side keeps a valid port, so an error can only come from the side under test.
      Servers typed{"imap.x.se", in ? c.port : 993, "smtp.x.se", in ? 465 : c.port, ""};
      auto r = validate_server_settings(typed);
      const std::string want = c.error == "range" ? (in ? incoming : outgoing) : c.error;
      if (want.empty()) {
        ASSERT_TRUE(r.ok()) << c.port;
        EXPECT_EQ(in ? r->imap_port : r->smtp_port, c.port);
        Account a;
        apply_server_settings(*r, a);
        // An accepted port must also survive the step from checked settings to the account, at
        // both ends of the range, 1 and 65535.
        EXPECT_EQ(in ? a.imap_port : a.smtp_port, c.port);
      } else {
        ASSERT_FALSE(r.ok()) << c.port;
        EXPECT_EQ(r.error(), AppError::input(want)) << c.port << (in ? " incoming" : " outgoing");
      }
    }
  }
  // Both wrong: the incoming side is named first.
  EXPECT_EQ(validate_server_settings({"imap.x.se", 70000, "smtp.x.se", -5, ""}).error(), AppError::input(incoming));
}

TEST(ServerSettings, LoginNameKeptOnlyWhenItIsNotTheAddress) {
  Account a;
  a.email = "anna@example.se";
  // The comparison ignores case, so a login name that is the address in other capitals is stored
  // as empty. The second call shows that a different name is kept as typed.
  apply_server_settings({"imap.x.se", 993, "smtp.x.se", 587, "Anna@Example.SE"}, a);
  EXPECT_EQ(a.username, "");
  EXPECT_EQ(a.imap_host, "imap.x.se");
  EXPECT_EQ(a.smtp_port, 587);
  apply_server_settings({"imap.x.se", 993, "smtp.x.se", 587, "anna"}, a);
  EXPECT_EQ(a.username, "anna");
}

TEST(Signature, NormalisingTable) {
  // Blank lines go at both ends but stay in the middle, white space goes at the end of each line
  // but the indent before "Anna" stays, and CRLF becomes LF. The no-break space and the em space
  // count as white space too.
  const std::pair<std::string, std::string> cases[] = {
      {"\n\n  Anna  \r\nTel 1 \t\r\n\r\n\r\nVägen 2 \n\n", "  Anna\nTel 1\n\n\nVägen 2"},
      {"a\rb \r", "a\rb"},  // a lone CR inside a line stays; at the end it is white space
      {"a\u00a0\u2003\nb", "a\nb"},
      {"\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_signature(in), want) << in;
}

TEST(Palette, FiveColoursInTurn) {
  EXPECT_EQ(palette_color(0), "#2f6f5e");
  EXPECT_EQ(palette_color(4), "#a07a1f");
  // The index wraps after five colours: 5 gives the colour of 0, and 7 gives that of 2.
  EXPECT_EQ(palette_color(5), "#2f6f5e");
  EXPECT_EQ(palette_color(7), "#3b5fa0");
}

TEST(MxRules, FirstMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> hosts;
    ProviderClass::Kind kind;
    const char* preset;
  };
  // The order of the rules outranks the order of the hosts: with Loopia listed first and Google
  // second, the Google rule still wins. Names match on whole labels at the end, so "loopia.se"
  // itself matches, while "notloopia.se" and a "google.com" in the middle of a longer name do not.
  const Case cases[] = {
      {{"aspmx.l.google.com", "alt1.aspmx.l.google.com"}, ProviderClass::Preset, "gmail"},
      {{"gmail-smtp-in.l.googlemail.com"}, ProviderClass::Preset, "gmail"},
      {{"mx1.loopia.se", "aspmx.l.google.com"}, ProviderClass::Preset, "gmail"},  // rule 1 before rule 4
      {{"example-se.mail.protection.outlook.com"}, ProviderClass::Microsoft, nullptr},
      {{"mx.hotmail.com"}, ProviderClass::Microsoft, nullptr},
      {{"mx1.one.com"}, ProviderClass::Preset, "onecom"},
      {{"mailcluster.loopia.se"}, ProviderClass::Preset, "loopia"},
      {{"loopia.se"}, ProviderClass::Preset, "loopia"},
      {{"notloopia.se", "google.com.evil.se"}, ProviderClass::Other, nullptr},
      {{}, ProviderClass::Other, nullptr},
  };
  for (const auto& c : cases) {
    auto cls = classify_mx(c.hosts);
    EXPECT_EQ(cls.kind, c.kind) << ::testing::PrintToString(c.hosts);
    if (c.preset) {
      // Stops the test before the next line reads through an empty preset.
      ASSERT_TRUE(cls.preset);
      EXPECT_EQ(cls.preset->key, c.preset);
    }
  }
}

TEST(Probe, WinnerByOrderThenRefusalThenNothing) {
  std::vector<ProbeCandidate> cands = {{"imap.x.se", 993}, {"mail.x.se", 993}};
  Status ok;
  Status offline = offline_error();
  Status refused = AppError::auth("nej");
  // Results belong to candidates by position, so both lists have the same length and order.
  auto winner = [&](std::vector<Status> r) { return pick_probe_winner(cands, r); };
  EXPECT_EQ(std::get<ProbeCandidate>(winner({ok, ok})), cands[0]);
  // A success wins even when an earlier candidate was refused. Without a success, a refusal
  // outranks an offline result wherever it stands, because it shows that a server answered.
  EXPECT_EQ(std::get<ProbeCandidate>(winner({refused, ok})), cands[1]);
  EXPECT_EQ(std::get<AppError>(winner({offline, refused})), AppError::auth("nej"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(winner({offline, offline})));

  // The first of each pair is kept in its place. Host and port both count, and case does too, so
  // "a" on 465 and on 587 stay apart, as do "a" and "A".
  EXPECT_EQ(dedupe_candidates({{"a", 465}, {"b", 465}, {"a", 587}, {"a", 465}, {"A", 465}}),
            (std::vector<ProbeCandidate>{{"a", 465}, {"b", 465}, {"a", 587}, {"A", 465}}));

  // The first slot is the incoming winner and the second the outgoing one. An empty slot falls
  // back to "imap." or "smtp." before the domain, with ports 993 and 465.
  Servers g = guess_servers({ProbeCandidate{"mail.x.se", 993}, std::nullopt}, "x.se");
  EXPECT_EQ(g, (Servers{"mail.x.se", 993, "smtp.x.se", 465, ""}));
  EXPECT_EQ(guess_servers({}, "x.se"), (Servers{"imap.x.se", 993, "smtp.x.se", 465, ""}));
}

}  // namespace
}  // namespace vrel
