// The shell's parts that need no display: the embedded page files, the texts the page bridge
// builds and reads, the policy, and the window icon.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "page_assets.h"
#include "shell/app_context.h"
#include "shell/asset_table.h"
#include "shell/launcher_badge.h"
#include "shell/page_answers.h"
#include "shell/page_bridge.h"
#include "shell/page_recovery.h"
#include "shell/window_icon.h"

namespace vrel {
namespace {

// Reads in binary mode so the comparison with the embedded copy is byte for byte. A path that
// cannot be opened gives an empty string, not an error, so callers must also check that the text
// is not empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_source(const std::string& rel) { return read_file(std::string(VREL_SOURCE_DIR) + "/" + rel); }

// Registers the packed bytes just as the build embedded them. Unpacking happens in read(), which
// is why a broken stream shows up there and not at add().
AssetTable packed_table() {
  AssetTable t;
  for (const auto& f : page_assets::kFiles) t.add(f.key, f.data, f.size);
  return t;
}

TEST(AssetTable, UnpacksEachEmbeddedFileToExactlyItsSource) {
  AssetTable t = packed_table();
  // The whole key list is compared, in order, so embedding one more page file fails here until it
  // is listed.
  EXPECT_EQ(t.keys(), (std::vector<std::string>{"/app.js", "/index.html", "/style.css"}));
  for (const char* name : {"index.html", "app.js", "style.css"}) {
    auto text = t.read(std::string("/") + name);
    ASSERT_TRUE(text) << name;
    // The page script is joined from ui/src at build time.
    const std::string want = std::string(name) == "app.js" ? read_file(VREL_PAGE_SCRIPT) : read_source(std::string("ui/") + name);
    EXPECT_EQ(*text, want) << name;
    // Two empty strings would compare equal above, for example when the source path is wrong and
    // read_file() returned nothing. This check rules that out.
    EXPECT_FALSE(text->empty());
  }
}

TEST(AssetTable, LooksUpOnlyExactKeysAndRefusesBrokenStreams) {
  AssetTable t = packed_table();
  // Keys are compared as plain text: no case folding, no added or removed slash, no resolving of
  // "..", and "/" does not stand for the index page.
  for (const char* key : {"index.html", "/Index.html", "/index.html/", "/", "", "/../ui/index.html"})
    EXPECT_FALSE(t.read(key)) << key;

  // A stream cut short, and one with bytes after its end, are not files.
  const auto& f = page_assets::kFiles[0];
  AssetTable broken;
  broken.add("/cut", f.data, f.size / 2);
  // A complete stream plus one stray byte. The unpacker could produce the right text from it, so
  // read() has to notice that input is left over after the stream's end.
  std::vector<unsigned char> extra(f.data, f.data + f.size);
  extra.push_back(0x42);
  broken.add("/extra", extra.data(), extra.size());
  EXPECT_FALSE(broken.read("/cut"));
  EXPECT_FALSE(broken.read("/extra"));
}

TEST(PageBridge, MapsOnlyAddressesOfThePageHostToAssetKeys) {
  struct Case {
    const char* uri;
    std::optional<std::string> key;
  } cases[] = {
      {"vrel://main/index.html", "/index.html"},
      {"vrel://main/app.js?v=2#top", "/app.js"},
      {"vrel://main/", "/"},
      {"vrel://other/index.html", std::nullopt},
      {"vrel://main:8080/index.html", std::nullopt},
      {"vrel://user@main/index.html", std::nullopt},
      {"http://main/index.html", std::nullopt},
      {"not a uri", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for_uri(c.uri), c.key) << c.uri;

  EXPECT_TRUE(is_page_uri("vrel://main/index.html"));
  // "mainx" begins with "main", so a bare prefix comparison of the address would wrongly accept
  // it.
  EXPECT_FALSE(is_page_uri("vrel://mainx/index.html"));
  EXPECT_FALSE(is_page_uri("https://main/index.html"));
  EXPECT_FALSE(is_page_uri("about:blank"));
}

TEST(PageAnswers, EachLongAnswerIsFetchedOnceUnderAnUnguessableTokenUntilItsTimeIsOver) {
  PageAnswers answers;
  // The test passes every point in time itself, so expiry is checked without sleeping. The hour
  // keeps t0 away from the clock's zero point.
  const auto t0 = PageAnswers::Clock::time_point{} + std::chrono::hours(1);
  // The stored text begins with the opening of a normal reply, and put() is told its length as the
  // part to skip. Reading from skip onwards then gives the bare JSON value without copying the
  // text first.
  auto text = [](std::string_view s) {
    auto t = std::make_shared<AnswerText>(kReplyOkStart);
    t->append(s);
    return t;
  };
  const std::string a = answers.put(text("[1,\"ö😀\"]"), kReplyOkStart.size(), t0);
  const std::string b = answers.put(text("[2]"), kReplyOkStart.size(), t0);
  const std::string c = answers.put(text("[3]"), kReplyOkStart.size(), t0);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // 12 is the length of the first answer in UTF-8 bytes: six ASCII characters, two bytes for ö and
  // four for the emoji. In UTF-16 units, as a script counts, it would be 9.
  EXPECT_EQ(fetch_reply_text(a, 12), R"({"ok":true,"fetch":")" + a + R"(","length":12})");

  auto got = answers.take(a, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text->view().substr(got->skip), "[1,\"ö😀\"]");
  // Only one second has passed, so it is the first take() that removed the entry, not its age.
  EXPECT_FALSE(answers.take(a, t0 + std::chrono::seconds(1))) << "served twice";
  EXPECT_FALSE(answers.take("0123456789abcdef0123456789abcdef", t0));
  // The first 31 characters of a valid token find nothing, and the failed attempt leaves b in
  // place for the expiry check below.
  EXPECT_FALSE(answers.take(b.substr(0, 31), t0));

  // Unfetched answers go when their time is over, whether asked for or swept.
  EXPECT_FALSE(answers.take(b, t0 + kFetchedAnswerLife));
  // a was fetched and b was dropped when asked for at its limit, so only c is left. Asking for one
  // expired answer does not sweep the others, although c is just as old.
  EXPECT_EQ(answers.size(), 1u);
  // The result tells whether answers remain after the sweep. One second before the limit c is kept
  // and the result is true; exactly at the limit c goes and it is false.
  EXPECT_TRUE(answers.drop_expired(t0 + kFetchedAnswerLife - std::chrono::seconds(1)));
  EXPECT_FALSE(answers.drop_expired(t0 + kFetchedAnswerLife));
  // At t0 the answer would still be in time, so a miss here proves that the sweep really removed
  // it.
  EXPECT_FALSE(answers.take(c, t0));
}

// A token is exactly 32 lowercase hex digits: 31, 33 or an upper-case digit give none. A query
// after it is ignored, as it is for asset addresses.
TEST(PageAnswers, OnlyAnswerAddressesOfThePageHostCarryAToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string uri;
    std::optional<std::string> token;
  } cases[] = {
      {"vrel://main/answer/" + token, token},
      {"vrel://main/answer/" + token + "?x=1", token},
      {"vrel://other/answer/" + token, std::nullopt},
      {"vrel://main/answer/" + token.substr(1), std::nullopt},
      {"vrel://main/answer/" + token + "0", std::nullopt},
      {"vrel://main/answer/0123456789ABCDEF0123456789abcdef", std::nullopt},
      {"vrel://main/answer/../index.html", std::nullopt},
      {"vrel://main/answers/" + token, std::nullopt},
      {"http://main/answer/" + token, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_token_for_uri(c.uri), c.token) << c.uri;
}

TEST(PageBridge, ReadsPostedMessages) {
  struct Case {
    const char* text;
    bool ok;
    std::string name;
    nlohmann::json args;
    // Expected bytes_payload. It is set when the message has "bytes" or when "args" is present but
    // not an object, and args is then an empty object. A missing "args" leaves it false, while an
    // explicit null sets it.
    bool bytes;
  } cases[] = {
      {R"({"cmd":"list_messages","args":{"account":"a","limit":5}})", true, "list_messages",
       {{"account", "a"}, {"limit", 5}}, false},
      {R"({"cmd":"is_online"})", true, "is_online", nlohmann::json::object(), false},
      {R"({"cmd":"save","bytes":[1,2,3]})", true, "save", nlohmann::json::object(), true},
      {R"({"cmd":"x","args":[1,2]})", true, "x", nlohmann::json::object(), true},
      {R"({"cmd":"x","args":null})", true, "x", nlohmann::json::object(), true},
      {R"({"args":{}})", false, "", {}, false},
      {R"({"cmd":5,"args":{}})", false, "", {}, false},
      {R"(["is_online"])", false, "", {}, false},
      {R"({"cmd":"x",)", false, "", {}, false},
  };
  for (const auto& c : cases) {
    Request r;
    std::string error;
    ASSERT_EQ(parse_page_message(c.text, r, error), c.ok) << c.text;
    // After a refused message only the error text is checked; the request's fields have no
    // promised content then.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.args, c.args) << c.text;
    EXPECT_EQ(r.bytes_payload, c.bytes) << c.text;
  }
}

TEST(PageBridge, EventScriptsCarryNamesAndPayloadsOnlyAsAsciiJson) {
  // Each value is awkward in its own way: markup that could end a script element, a line separator
  // that older JavaScript does not allow inside string literals, and bytes that are not valid
  // UTF-8. The JSON library throws on the last by default, so the script must be built with
  // another error mode.
  nlohmann::ordered_json payload = {{"folder", "</script><script>alert(1)</script>"},
                                    {"account", "åsa\u2028"},
                                    {"bad", std::string("\xff\xfe", 2)}};
  auto script = event_script("mail-changed", payload);
  ASSERT_TRUE(script);
  // The loop variable is unsigned because a plain char may be signed; bytes from 0x80 up would
  // then be negative and pass the comparison.
  for (unsigned char c : *script) EXPECT_LT(c, 0x80);
  EXPECT_NE(script->find(R"(\u00e5sa\u2028)"), std::string::npos);
  EXPECT_EQ(script->rfind("window.__VREL__ && window.__VREL__.__emit(\"mail-changed\", {", 0), 0u);

  for (const char* name : {"net", "update-progress", "a/b:c_d", "Net2"}) EXPECT_TRUE(event_script(name, nullptr)) << name;
  // A refused name gives no script at all instead of an escaped one. The second name would close
  // the string and the call if it were pasted in as it is.
  for (const char* name : {"", "net\");alert(1);(\"", "mail changed", "nät"}) EXPECT_FALSE(event_script(name, nullptr)) << name;
}

// reply_text() inserts the answer as ready JSON, so the caller must pass valid JSON or nothing,
// and nothing becomes null. reject_text_reply() takes plain text instead and quotes it, escaping
// the inner quotation marks.
TEST(PageBridge, RepliesWrapTheAnswer) {
  EXPECT_EQ(reply_text(true, "[1,2]"), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(reply_text(true, ""), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_text(false, R"({"kind":"other","message":"x"})"),
            R"({"ok":false,"error":{"kind":"other","message":"x"}})");
  EXPECT_EQ(reject_text_reply("Command \"nope\" not found"), R"({"ok":false,"error":"Command \"nope\" not found"})");
}

TEST(AppContext, PolicyHasSevenDirectivesAndNoNetworkForConnections) {
  const std::string csp = content_security_policy();
  std::vector<std::string> directives;
  std::stringstream ss(csp);
  // Splitting at ";" keeps the space that follows it, which is why the directives expected below
  // start with one.
  for (std::string d; std::getline(ss, d, ';');) directives.push_back(d);
  ASSERT_EQ(directives.size(), 7u) << csp;
  EXPECT_EQ(directives[5], " script-src 'self'");
  EXPECT_EQ(directives[6], " connect-src vrel: vrel://main");
  // getline() yields no empty last piece, so "a;b;" and "a;b" both count as two. A trailing
  // semicolon has to be checked for separately.
  EXPECT_NE(csp.back(), ';');
}

TEST(AppContext, IsBuiltFromFixedValues) {
  AssetRecord rec;
  rec.assets = packed_table();
  AppContext ctx = build_app_context(std::move(rec));
  EXPECT_EQ(ctx.package.version.text(), "1.0.17");
  EXPECT_EQ(ctx.config.identifier, "se.tirva.vrel");
  const WindowConfig& w = ctx.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Vrel");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1320.0, 860.0));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1000.0, 620.0));
  const auto& updater = ctx.config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, _] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // "/latest.json" is 12 characters long, so this compares the end of the address.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 12), "/latest.json");
  ASSERT_EQ(ctx.page_scripts.size(), 1u);
  EXPECT_NE(ctx.page_scripts[0].find(R"(Promise.resolve("1.0.17"))"), std::string::npos);
  EXPECT_TRUE(ctx.assets.assets.read("/index.html"));
  // A SHA-256 digest is 32 bytes, or 44 characters in base64. With "sha256-" in front (7) and a
  // single quote on each side (2) the policy source is 53 characters.
  EXPECT_EQ(script_hash_source(ctx.page_scripts[0]).size(), 53u);
}

TEST(AppContext, ReadsOnlyPlainSemanticVersions) {
  for (const char* good : {"1.0.17", "0.0.0", "10.20.30"}) {
    SemVer v;
    EXPECT_TRUE(parse_semver(good, v)) << good;
    EXPECT_EQ(v.text(), good);
  }
  // Leading zeros, pre-release and build suffixes, missing parts and trailing spaces are all
  // refused, so a version that parses gives back exactly its input through text().
  for (const char* bad : {"", "1.0", "1.0.17-beta", "1.0.17+b", "01.0.1", "1..2", "a.b.c", "1.0.17 "}) {
    SemVer v;
    EXPECT_FALSE(parse_semver(bad, v)) << bad;
  }
}

TEST(WindowIcon, EnvelopeOnGradientSquareWithFaintShadow) {
  const WindowIcon icon = make_window_icon();
  // 32 × 32 pixels of four bytes each. The check stops the test on failure because px() below
  // indexes the buffer without a bounds check.
  ASSERT_EQ(icon.size(), 4096u);
  // Pixels lie row by row as red, green, blue and alpha. They are widened to int so that a failed
  // comparison prints numbers instead of characters.
  auto px = [&](int x, int y) {
    const uint8_t* p = &icon[(y * kIconSize + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<int, 4>;
  // The one-pixel margin holds the shadow along the edges; the far corners stay clear.
  for (auto [x, y] : {std::pair{0, 16}, {31, 16}, {16, 0}, {16, 31}}) EXPECT_EQ(px(x, y), (P{0, 0, 0, 15})) << x << "," << y;
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  // Gradient from the square's top row to its bottom row.
  EXPECT_EQ(px(16, 1), (P{0x3a, 0x87, 0x71, 255}));
  EXPECT_EQ(px(16, 30), (P{0x23, 0x57, 0x49, 255}));
  // A white envelope with a dark green flap meeting in its middle.
  EXPECT_EQ(px(10, 20), (P{255, 255, 255, 255}));
  // The flap's tip is checked by range, not by exact colour: opaque, far darker than the
  // envelope's white, and with more green than red.
  const P tip = px(15, 16);
  EXPECT_EQ(tip[3], 255);
  EXPECT_LT(tip[1], 100);
  EXPECT_GT(tip[1], tip[0]);
  // Rounded corners: the square's own corner pixel is not solid.
  EXPECT_LT(px(1, 1)[3], 255);
}

TEST(LauncherBadge, SendsTheLauncherEntryUpdateOnTheSessionBus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus (run inside tests/support/with-services)";
  std::vector<std::string> seen;
  // No sender or path filter is set, so updates from other programs on the same bus would be
  // counted too. The callback runs only while the main context is iterated below, on this thread,
  // so seen needs no lock.
  guint sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        gchar* text = g_variant_print(params, TRUE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);
  send_launcher_badge("se.tirva.vrel", 7u);
  send_launcher_badge("se.tirva.vrel", std::nullopt);
  // The bus hands our own broadcast back; wait for both, with a generous limit.
  const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (seen.size() < 2 && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
  // Unsubscribing comes before the assertion on the count, since a failed ASSERT returns at once
  // and would leave a subscription pointing at the destroyed seen.
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_object_unref(bus);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "('application://se.tirva.vrel.desktop', {'count': <int64 7>, 'count-visible': <true>})");
  // No count is sent as zero and hidden, not left out, so the launcher clears the 7 it got before.
  EXPECT_EQ(seen[1], "('application://se.tirva.vrel.desktop', {'count': <int64 0>, 'count-visible': <false>})");
}

TEST(PageRecovery, ReloadsOnceThenShowsThePlainMessageAndNeverLoops) {
  using R = PageRecovery;
  struct Case {
    bool asked;
    int64_t since_ms;  // since the last reload or message; -1: none yet
    bool message_shown;
    R want;
  };
  // The window's end is exclusive: exactly w after the last reload counts as a new fault and
  // reloads, while w - 1 still gives the plain message.
  const int64_t w = kReloadWindowMs;
  const Case cases[] = {
      {false, -1, false, R::ReloadPage},         // the first end
      {false, w, false, R::ReloadPage},          // long after the last reload: a new fault
      {false, 10 * w, true, R::ReloadPage},      // the message itself ended, long after
      {false, 0, false, R::PlainMessage},        // again at once after the reload
      {false, w - 1, false, R::PlainMessage},    // again within the window
      {false, 5, true, R::Nothing},              // the message ended at once: left as it is
      {true, -1, false, R::Nothing},             // we asked for it (shut-down)
      {true, 5, false, R::Nothing},
  };
  // A requested end outranks the rest: with asked set, even the first end, which otherwise
  // reloads, gives Nothing.
  for (const Case& c : cases)
    EXPECT_EQ(choose_page_recovery(c.asked, c.since_ms, w, c.message_shown), c.want)
        << "asked " << c.asked << " since " << c.since_ms << " shown " << c.message_shown;
}

TEST(PageRecovery, TheReloadIsMarkedAndThePlainMessageHasNoScript) {
  EXPECT_EQ(reloaded_page_uri("vrel://main/index.html"), "vrel://main/index.html?omladdad");
  EXPECT_EQ(reloaded_page_uri("vrel://main/index.html?a=1"), "vrel://main/index.html?a=1&omladdad");
  // The marked address is still the page: the bridge answers it and the same file is served.
  EXPECT_TRUE(is_page_uri(reloaded_page_uri("vrel://main/index.html")));
  EXPECT_EQ(asset_key_for_uri(reloaded_page_uri("vrel://main/index.html")), "/index.html");

  const std::string html = plain_page_message("vrel://main/index.html");
  EXPECT_NE(html.find("<html lang=\"sv\">"), std::string::npos);
  EXPECT_NE(html.find("Vrel kunde inte visa fönstret"), std::string::npos);
  // " on" finds inline event handlers such as onclick by the space before the attribute. It also
  // matches ordinary words, so the message's wording must have none that begins with "on".
  for (const char* bad : {"<script", "javascript:", " on", "<iframe", "<img", "http"})
    EXPECT_EQ(html.find(bad), std::string::npos) << bad;
}

TEST(PageRecovery, ThePlainMessagesLinkLoadsThePageWithTheReloadMark) {
  // The page says "reloaded" (not "from the last time") for a message typed moments ago.
  const std::pair<const char*, const char*> cases[] = {
      {"vrel://main/index.html", "href=\"vrel://main/index.html?omladdad\">Försök igen</a>"},
      {"vrel://main/index.html?a=1", "href=\"vrel://main/index.html?a=1&amp;omladdad\">Försök igen</a>"},
      {"vrel://main/x\"<y>.html", "href=\"vrel://main/x&quot;&lt;y&gt;.html?omladdad\">Försök igen</a>"},
  };
  // The mark is added to the raw address first and the result is then escaped for the attribute.
  // For "?a=1" the joining "&" therefore appears as "&amp;", which the browser turns back when it
  // follows the link.
  for (auto [uri, link] : cases) {
    const std::string html = plain_page_message(uri);
    EXPECT_NE(html.find(link), std::string::npos) << uri;
    // The second search starts just after the first hit, so this holds only when the message has a
    // single link.
    EXPECT_EQ(html.find("href=", html.find("href=") + 1), std::string::npos) << uri;
  }
}

TEST(PageRecovery, MemoryLimitIsAQuarterOfTheMachineWithinOneToTwoGigabytes) {
  const std::pair<uint64_t, unsigned> cases[] = {
      {0, 1024}, {2048, 1024}, {4096, 1024}, {6144, 1536}, {8192, 2048}, {24576, 2048}, {1u << 30, 2048}};
  // 6144 / 4 = 1536 is used as it is; 2048 / 4 = 512 is raised to 1024 and 24576 / 4 = 6144 is cut
  // to 2048. A memory size of 0 also gets the lower bound.
  for (auto [ram, want] : cases) EXPECT_EQ(web_memory_limit_mb(ram), want) << ram;
}

}  // namespace
}  // namespace vrel
