// Opening messages and their attachments through the dispatcher: against the real Dovecot of
// the test services (user1, in a folder of its own), and from stored copies on disk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "commands/dispatcher.h"
#include "mail/compose.h"
#include "mail/render.h"
#include "loopback_port.h"
#include "mailserver_helpers.h"
#include "platform/open.h"
#include "reading/open_message.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/folder_sync.h"
#include "test_account.h"
#include "util/fault_point.h"

using namespace vrel;
using namespace vrel::test;
namespace fs = std::filesystem;

namespace {

const char* const FOLDER = "Lasprov";
const std::string FOLDER_KEY = std::string("u:") + FOLDER;

// A real 1 x 1 PNG in base64: only a picture whose size can be read is shown in the HTML.
const std::string LOGO = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGMAAQAABQABDQottAAAAABJRU5ErkJggg==";

// A message with a plain and an HTML body, a picture the HTML shows, a PDF and a program.
std::string rich_message() {
  return "From: Anna Ek <anna@example.se>\r\n"
         "To: Bo <bo@example.se>, c@example.se\r\n"
         "Subject: =?utf-8?q?R=C3=A4kning?=\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n"
         "Message-ID: <rakning@example.se>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
         "--yttre\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hej!<img src=\"cid:logo\"></p>\r\n"
         "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         + LOGO + "\r\n--rel--\r\n"
         "--yttre\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"rapport.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n"
         "--yttre\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"installera.desktop\"\r\n\r\n[Desktop Entry]\r\n"
         "--yttre--\r\n";
}

std::string base64_of(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}

// Headers folded into padded encoded words and contents in base64 pieces padded one by one, as
// older mailers and Python's email package write them. Debian 12's GMime cuts both at the first
// padding.
const std::string PADDED_PDF = std::string("%PDF-1.4\n\0\x01\xfe the rest of the file", 31);
std::string padded_message() {
  auto word = [](std::string_view text) { return "=?utf-8?b?" + base64_of(text) + "?="; };
  auto pieces = [](std::string_view bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += n) out += base64_of(bytes.substr(i, n)) + "\r\n";
    return out;
  };
  return "From: " + word("Anna ") + " " + word("Berg") + " <anna@example.se>\r\n" +
         "To: " + word("Ekonomi") + " " + word("avdelningen") + " <ekonomi@example.se>\r\n" +
         "Subject: " + word("Räkning") + "\r\n " + word(" för maj ") + "\r\n " + word("och juni") + "\r\n" +
         "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n"
         "Message-ID: <padded@example.se>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
         "--yttre\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         pieces("Hej!\r\nHär är räkningen.\r\n", 4) +
         "--yttre\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"" + word("Räkning") + " " + word(" maj.pdf") + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + pieces(PADDED_PDF, 5) +
         "--yttre--\r\n";
}
const char* const PADDED_SUBJECT = "Räkning för maj och juni";

struct Reading : StateFixture {
  std::shared_ptr<Managed> managed;
  std::string user;
  std::string last_text;  // the answer exactly as the page gets it

  Reading(const std::string& u, const std::string& host, uint16_t port)
      : StateFixture({custom_account(u, host, port)}), managed(std::make_shared<Managed>(Managed{state})), user(u) {
    remember_password(*state, user, mailserver_password(user));
  }

  // Saved attachments go under HOME, opened ones under XDG_RUNTIME_DIR: both into the test's folder.
  fs::path private_home() { return made_env_dir("HOME", "home"); }
  fs::path private_runtime() { return made_env_dir("XDG_RUNTIME_DIR", "run"); }
  fs::path made_env_dir(const char* variable, const char* name) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    setenv(variable, folder.c_str(), 1);
    return folder;
  }

  // Sends one command; {ok, answer}.
  std::pair<bool, nlohmann::json> send(const std::string& name, nlohmann::json args) {
    auto r = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatch_command(managed, Request{name, std::move(args), false, r}));
    EXPECT_TRUE(r->wait(60000));
    last_text = r->text();
    return {r->ok(), nlohmann::json::parse(last_text)};
  }

  void add_row(const std::string& folder, uint32_t uid, int64_t date, int seen, const std::string* raw = nullptr) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare("INSERT INTO messages(account, folder, uid, subject, date, seen, raw) VALUES(?1,?2,?3,'x',?4,?5,?6)");
    ASSERT_TRUE(st.ok());
    st->bind(1, user).bind(2, folder).bind(3, static_cast<int64_t>(uid)).bind(4, date).bind(5, static_cast<int64_t>(seen));
    if (raw) st->bind_blob(6, *raw);
    else st->bind_null(6);
    ASSERT_TRUE(st->run().ok());
  }
  int64_t seen(const std::string& folder, uint32_t uid) {
    return scalar("SELECT seen FROM messages WHERE folder='" + folder + "' AND uid=" + std::to_string(uid));
  }
};

bool server_seen(const std::string& user, uint32_t uid) {
  for (const auto& m : mailserver_messages(user, FOLDER))
    if (m.uid == uid)
      for (const auto& f : m.flags)
        if (f == "\\Seen") return true;
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ReadingDovecot, OpeningAnUnseenMessageMarksItSeenHereAtOnceAndOnTheServerSoon) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[0];
  mailserver_delete_folder(user, FOLDER);
  ASSERT_TRUE(mailserver_create_folder(user, FOLDER));
  ASSERT_TRUE(mailserver_seed(user, FOLDER, {{rich_message(), 0, ""}}));
  auto stored = mailserver_messages(user, FOLDER);
  ASSERT_EQ(stored.size(), 1u);
  const uint32_t uid = stored[0].uid;
  ASSERT_FALSE(server_seen(user, uid));

  Reading r(user, env.host, env.tls_port);
  r.add_row(FOLDER_KEY, uid, 1234567, 0);
  auto [ok, view] = r.send("open_message", {{"account", user}, {"folder", FOLDER_KEY}, {"uid", uid}});
  ASSERT_TRUE(ok) << view.dump();
  // Seen in the store before the answer came.
  EXPECT_EQ(r.seen(FOLDER_KEY, uid), 1);
  EXPECT_EQ(view["subject"], "Räkning");
  EXPECT_EQ(view["from_name"], "Anna Ek");
  EXPECT_EQ(view["to"], nlohmann::json::parse(R"([{"name":"Bo","addr":"bo@example.se"},{"name":"","addr":"c@example.se"}])"));
  EXPECT_EQ(view["date"], 1234567);  // the row's date, not the header's
  EXPECT_EQ(view["html"], "<p>Hej!<img src=\"data:image/png;base64," + LOGO + "\"></p>");
  EXPECT_EQ(view["text"], "Hej!");
  EXPECT_EQ(view["answered"], false);
  ASSERT_EQ(view["attachments"].size(), 2u);
  // Keys in the order the page reads them.
  EXPECT_NE(r.last_text.find(R"({"index":1,"name":"rapport.pdf","mime":"application/pdf","size":8,"image":null,"dangerous":false})"),
            std::string::npos);
  EXPECT_EQ(r.last_text.rfind("{\"account\":\"" + user + "\",\"folder\":\"u:Lasprov\",\"uid\":", 0), 0u);
  size_t last = 0;
  for (const char* key : {"\"subject\"", "\"from_name\"", "\"from_addr\"", "\"reply_to\"", "\"to\"", "\"cc\"", "\"date\"",
                          "\"html\"", "\"text\"", "\"attachments\"", "\"answered\""}) {
    size_t at = r.last_text.find(key);
    EXPECT_TRUE(at != std::string::npos && at > last) << key;
    last = at;
  }
  EXPECT_EQ(view["attachments"][1]["dangerous"], true);
  EXPECT_EQ(r.shell->events_named("mail-changed").size(), 0u);

  // The server's flag follows from its own thread.
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    seen = server_seen(user, uid);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
  // The body is stored now: a second opening needs no server and marks nothing again.
  EXPECT_EQ(r.scalar("SELECT raw IS NOT NULL FROM messages WHERE uid=" + std::to_string(uid)), 1);
  auto again = r.send("open_message", {{"account", user}, {"folder", FOLDER_KEY}, {"uid", uid}});
  EXPECT_TRUE(again.first);

  // Without a list row the message still opens from the server, with the header's date, and
  // nothing is marked.
  ASSERT_TRUE(mailserver_flags_remove(user, FOLDER, std::to_string(uid), "\\Seen"));
  r.exec("DELETE FROM messages");
  auto [rok, rowless] = r.send("open_message", {{"account", user}, {"folder", FOLDER_KEY}, {"uid", uid}});
  ASSERT_TRUE(rok) << rowless.dump();
  EXPECT_EQ(rowless["date"], 1704099600);
  EXPECT_EQ(rowless["answered"], false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(server_seen(user, uid));
  mailserver_delete_folder(user, FOLDER);
}

// Synced from the real server, listed, opened, its attachment saved and reopened as a draft: the
// padded words and pieces come through whole everywhere a person sees them.
TEST(ReadingDovecot, PaddedEncodedWordsAndBase64PiecesComeThroughWhole) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[0];
  const char* const box = "Kodprov";
  mailserver_delete_folder(user, box);
  ASSERT_TRUE(mailserver_create_folder(user, box));
  ASSERT_TRUE(mailserver_seed(user, box, {{padded_message(), 0, ""}}));
  ASSERT_TRUE(mailserver_seed(user, "Drafts", {{padded_message(), 0, "DS"}}));
  const uint32_t uid = mailserver_messages(user, box).at(0).uid;
  const uint32_t draft_uid = mailserver_messages(user, "Drafts").back().uid;

  Reading r(user, env.host, env.tls_port);
  const fs::path home = r.private_home();
  r.private_runtime();
  const std::string key = std::string("u:") + box;
  ASSERT_TRUE(sync_folder(*r.state, user, "inbox").ok());  // the folders become known
  auto synced = sync_folder(*r.state, user, key);
  ASSERT_TRUE(synced.ok()) << synced.error().message;

  // The list, from the rows the header fetch wrote.
  auto [lok, list] = r.send("list_messages", {{"account", user}, {"folder", key}});
  ASSERT_TRUE(lok) << list.dump();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["subject"], PADDED_SUBJECT);
  EXPECT_EQ(list[0]["from_name"], "Anna Berg");
  EXPECT_EQ(list[0]["to_name"], "Ekonomiavdelningen");

  auto [ok, view] = r.send("open_message", {{"account", user}, {"folder", key}, {"uid", uid}});
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["subject"], PADDED_SUBJECT);
  EXPECT_EQ(view["from_name"], "Anna Berg");
  EXPECT_EQ(view["to"], nlohmann::json::parse(R"([{"name":"Ekonomiavdelningen","addr":"ekonomi@example.se"}])"));
  EXPECT_EQ(view["text"], "Hej!\r\nHär är räkningen.\r\n");
  ASSERT_EQ(view["attachments"].size(), 1u);
  EXPECT_EQ(view["attachments"][0]["name"], "Räkning maj.pdf");
  EXPECT_EQ(view["attachments"][0]["size"], PADDED_PDF.size());

  auto [sok, saved] = r.send("save_attachment", {{"account", user}, {"folder", key}, {"uid", uid}, {"index", 0}});
  ASSERT_TRUE(sok) << saved.dump();
  EXPECT_EQ(saved, "Räkning maj.pdf");
  EXPECT_EQ(slurp(home / "Downloads" / "Räkning maj.pdf"), PADDED_PDF);

  auto [dok, draft] = r.send("draft_to_compose", {{"account", user}, {"uid", draft_uid}});
  ASSERT_TRUE(dok) << draft.dump();
  auto back = read_compose_record(draft.dump());
  ASSERT_TRUE(back.ok()) << draft.dump();
  EXPECT_EQ(back->subject, PADDED_SUBJECT);
  EXPECT_EQ(back->to, "Ekonomiavdelningen <ekonomi@example.se>");
  ASSERT_EQ(back->attachments.size(), 1u);
  EXPECT_EQ(fs::path(back->attachments[0]).filename(), "Räkning maj.pdf");
  EXPECT_EQ(slurp(back->attachments[0]), PADDED_PDF);
  mailserver_delete_folder(user, box);
}

// Base64 as some scripts and gateways write it: no padding at the end, and a stray "=" between
// pieces. Read from the real server, listed, opened and saved: not a byte is lost.
TEST(ReadingDovecot, Base64WithoutItsFinalPaddingIsReadAndSavedWhole) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[0];
  const char* const box = "Utanfyllnad";
  const std::string text = "Hej!\nHär kommer kvittot.\nMed vänliga hälsningar\nÅsa";
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; pdf.size() < 281; ++i) pdf += static_cast<char>((i * 37 + 11) & 0xff);
  auto unpadded = [](std::string_view bytes) {
    std::string s = base64_of(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    std::string lines;
    for (size_t i = 0; i < s.size(); i += 76) lines += s.substr(i, 76) + "\r\n";
    return lines;
  };
  // Both end in a group that would have been padded: the text in two characters, the PDF in three.
  ASSERT_TRUE(base64_of(text).ends_with("==")) << text.size();
  ASSERT_TRUE(base64_of(pdf).ends_with("=")) << pdf.size();
  const std::string raw =
      "From: Åsa <asa@example.se>\r\nTo: <ekonomi@example.se>\r\nSubject: Kvitto\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nMessage-ID: <utan-fyllnad@example.se>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n"
      "--yttre\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      unpadded(text) +
      "--yttre\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"kvitto.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + unpadded(pdf) +
      "--yttre\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"dubbel.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + base64_of(pdf.substr(0, 100)) + "==\r\n" +
      base64_of(pdf.substr(100)) + "\r\n--yttre--\r\n";
  mailserver_delete_folder(user, box);
  ASSERT_TRUE(mailserver_create_folder(user, box));
  ASSERT_TRUE(mailserver_seed(user, box, {{raw, 0, ""}}));
  const uint32_t uid = mailserver_messages(user, box).at(0).uid;

  Reading r(user, env.host, env.tls_port);
  const fs::path home = r.private_home();
  r.private_runtime();
  const std::string key = std::string("u:") + box;
  ASSERT_TRUE(sync_folder(*r.state, user, "inbox").ok());
  ASSERT_TRUE(sync_folder(*r.state, user, key).ok());

  auto [ok, view] = r.send("open_message", {{"account", user}, {"folder", key}, {"uid", uid}});
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["text"], text);
  ASSERT_EQ(view["attachments"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view["attachments"][i]["size"], pdf.size());
    auto [sok, saved] = r.send("save_attachment", {{"account", user}, {"folder", key}, {"uid", uid}, {"index", i}});
    ASSERT_TRUE(sok) << saved.dump();
    EXPECT_EQ(slurp(home / "Downloads" / saved.get<std::string>()), pdf);
  }
  mailserver_delete_folder(user, box);
}

TEST(ReadingDovecot, AFailedFetchLeavesTheMessageUnseen) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  r.add_row("inbox", 5, 1, 0);
  auto [ok, err] = r.send("open_message", {{"account", r.user}, {"folder", "inbox"}, {"uid", 5}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(err["kind"], "offline");
  EXPECT_EQ(r.seen("inbox", 5), 0);
}

TEST(ReadingStored, AttachmentsAreSavedAndOpenedSafely) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  const fs::path home = r.private_home(), run = r.private_runtime();
  setenv("XDG_CONFIG_HOME", (r.dir.path() / "config").c_str(), 1);
  std::string raw = rich_message();
  r.add_row("inbox", 9, 77, 1, &raw);
  auto args = [&](uint64_t index) {
    return nlohmann::json{{"account", r.user}, {"folder", "inbox"}, {"uid", 9}, {"index", index}};
  };

  // A program is refused by both commands and leaves no file and no folder.
  for (const char* cmd : {"save_attachment", "open_attachment"}) {
    auto [ok, err] = r.send(cmd, args(2));
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, nlohmann::json::parse(
                       R"({"kind":"input","message":"Den här bilagan är ett program eller liknande som kan skada datorn, så Vrel öppnar och sparar den inte."})"));
  }
  EXPECT_FALSE(fs::exists(home / "Downloads"));
  EXPECT_FALSE(fs::exists(run / "vrel-bilagor"));

  for (const char* name : {"rapport.pdf", "rapport (1).pdf", "rapport (2).pdf"}) {
    auto [ok, answer] = r.send("save_attachment", args(1));
    ASSERT_TRUE(ok) << answer.dump();
    EXPECT_EQ(answer, name);
    EXPECT_EQ(slurp(home / "Downloads" / name), "%PDF-1.4");
  }
  auto [nok, nerr] = r.send("save_attachment", args(7));
  EXPECT_FALSE(nok);
  EXPECT_EQ(nerr["message"], "Bilagan hittades inte.");

  // Opening writes into the private folder and hands the file to the opener, one argument.
  const fs::path log = r.dir.path() / "opened.txt";
  const fs::path opener = r.dir.path() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  set_open_program(opener.string());
  auto [ook, oanswer] = r.send("open_attachment", args(1));
  ASSERT_TRUE(ook) << oanswer.dump();
  EXPECT_TRUE(oanswer.is_null());
  const fs::path copy = run / "vrel-bilagor" / "9-1" / "rapport.pdf";
  EXPECT_EQ(slurp(copy), "%PDF-1.4");
  std::string opened;
  for (int i = 0; i < 300 && opened.empty(); ++i) {
    opened = slurp(log);
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened, "1|" + copy.string());
  // The picture inlined into the HTML is still reachable by its position.
  EXPECT_TRUE(r.send("open_attachment", args(0)).first);
  const std::string logo = slurp(run / "vrel-bilagor" / "9-0" / "bilaga-1.png");
  EXPECT_EQ(base64_of(logo), LOGO);

  // An opener that cannot be started: the hand-over error, and the copy stays.
  set_open_program("/nonexistent/vrel-opener");
  auto [fok, ferr] = r.send("open_attachment", args(1));
  EXPECT_FALSE(fok);
  EXPECT_EQ(ferr, nlohmann::json::parse(R"({"kind":"other","message":"Det finns inget program på datorn som kan öppna den här filen."})"));
  EXPECT_TRUE(fs::exists(copy));
  set_open_program("xdg-open");
}

TEST(ReadingStored, ArgumentErrorsAndFileInfo) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  for (auto bad : {nlohmann::json{{"account", r.user}, {"folder", "inbox"}, {"uid", -1}},
                   nlohmann::json{{"account", r.user}, {"folder", "inbox"}, {"uid", 4294967296}},
                   nlohmann::json{{"account", r.user}, {"folder", "inbox"}, {"uid", "9"}}}) {
    auto [ok, err] = r.send("open_message", bad);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(err.is_string()) << err.dump();
    EXPECT_EQ(err.get<std::string>().rfind("invalid args `uid` for command `open_message`", 0), 0u) << err;
  }
  auto [iok, ierr] = r.send("save_attachment", {{"account", r.user}, {"folder", "inbox"}, {"uid", 1}, {"index", -1}});
  EXPECT_FALSE(iok);
  EXPECT_EQ(ierr.get<std::string>().rfind("invalid args `index` for command `save_attachment`", 0), 0u) << ierr;

  std::ofstream(r.dir.path() / "a.txt") << "abc";
  std::string a = (r.dir.path() / "a.txt").string(), gone = (r.dir.path() / "gone.txt").string();
  auto [fok, infos] = r.send("files_info", {{"paths", {a, gone, a}}});
  ASSERT_TRUE(fok);
  EXPECT_EQ(r.last_text, "[{\"path\":\"" + a + "\",\"name\":\"a.txt\",\"size\":3},{\"path\":\"" + gone +
                              "\",\"name\":\"gone.txt\",\"size\":0},{\"path\":\"" + a + "\",\"name\":\"a.txt\",\"size\":3}]");
  r.send("files_info", {{"paths", nlohmann::json::array()}});
  EXPECT_EQ(r.last_text, "[]");
  auto [bok, berr] = r.send("files_info", {{"paths", "a"}});
  EXPECT_FALSE(bok);
  EXPECT_TRUE(berr.is_string());
  // Without a dialog (this shell has none) picking answers the empty list.
  auto [pok, picked] = r.send("pick_files", nlohmann::json::object());
  EXPECT_TRUE(pok);
  EXPECT_EQ(picked.dump(), "[]");
}

// Clicking a slow mail again waits for the open under way instead of starting one more
// conversion: four opens at once render the message once and get the same answer; an open after
// them starts afresh.
TEST(ReadingStored, OpensOfTheSameMessageShareTheOneUnderWay) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  std::string html;
  for (int i = 0; i < 5000; ++i) html += "<p>Lorem ipsum <b>dolor</b> sit amet.</p>\r\n";
  std::string raw = "From: Anna <anna@example.se>\r\nSubject: Lorem\r\nContent-Type: text/html\r\n\r\n" + html;
  r.add_row("inbox", 5, 77, 0, &raw);
  r.add_row("inbox", 6, 78, 1, &raw);

  std::mutex mu;
  std::condition_variable cv;
  int started = 0, joined = 0;
  set_fault_hook([&](std::string_view step) {
    std::unique_lock lock(mu);
    if (step == "open-started") {
      // Hold the first open until the three others have found it under way.
      if (++started == 1) cv.wait_for(lock, std::chrono::seconds(30), [&] { return joined == 3; });
    } else if (step == "open-joined") {
      ++joined;
      cv.notify_all();
    }
  });
  auto args = [&](uint32_t uid) { return nlohmann::json{{"account", r.user}, {"folder", "inbox"}, {"uid", uid}}; };
  std::vector<std::shared_ptr<RecordingResponder>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::make_shared<RecordingResponder>());
    ASSERT_TRUE(dispatch_command(r.managed, Request{"open_message", args(5), false, answers.back()}));
  }
  for (auto& a : answers) ASSERT_TRUE(a->wait(60000));
  // Another message is no part of it.
  auto [ok6, other] = r.send("open_message", args(6));
  ASSERT_TRUE(ok6) << other.dump();
  set_fault_hook({});
  EXPECT_EQ(started, 2);
  EXPECT_EQ(joined, 3);
  for (auto& a : answers) {
    ASSERT_TRUE(a->ok()) << a->text();
    EXPECT_EQ(a->text(), answers[0]->text());
  }
  auto view = nlohmann::json::parse(answers[0]->text());
  EXPECT_EQ(view["text"].get<std::string>().substr(0, 28), "Lorem ipsum dolor sit amet.\n");
  EXPECT_EQ(r.seen("inbox", 5), 1);
  auto [again, view2] = r.send("open_message", args(5));  // none under way now: a fresh open
  ASSERT_TRUE(again);
  EXPECT_EQ(r.last_text, answers[0]->text());
}

// Runs an open in a thread of its own and gives its answer, or stops the whole test program
// when the open has not ended within ten seconds: it would wait for ever.
std::shared_ptr<const Result<MessageView>> open_or_stop(Reading& r, uint32_t uid) {
  auto done = std::make_shared<std::promise<std::shared_ptr<const Result<MessageView>>>>();
  auto answer = done->get_future();
  std::thread([done, state = r.state, user = r.user, uid] {
    try {
      done->set_value(open_message_shared(state, user, "inbox", uid));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "an open of message %u is still waiting after ten seconds\n", uid);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return answer.get();
}

// An open that throws, before its answer or while making it into the shared one, still ends its
// flight: the open that waited for it gets the internal error, and a later open of the message
// runs afresh instead of waiting for ever.
TEST(ReadingStored, AnOpenThatThrowsLeavesNoOpenWaitingForIt) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  std::string raw = "From: Anna <anna@example.se>\r\nSubject: Hej\r\n\r\nHej Bo\r\n";
  r.add_row("inbox", 5, 77, 1, &raw);
  for (const char* moment : {"open-started", "open-answered"}) {
    SCOPED_TRACE(moment);
    std::mutex mu;
    std::condition_variable cv;
    bool leading = false, joined = false;
    set_fault_hook([&](std::string_view step) {
      std::unique_lock lock(mu);
      if (step == "open-joined") {
        joined = true;
        cv.notify_all();
      } else if (step == moment && !leading) {
        leading = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return joined; });
        throw std::runtime_error("forced");
      }
    });
    bool leader_threw = false;
    std::thread leader([&] {
      try {
        (void)open_message_shared(r.state, r.user, "inbox", 5);
      } catch (const std::runtime_error&) {
        leader_threw = true;
      }
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return leading; }));
    }
    auto waited = open_or_stop(r, 5);
    leader.join();
    EXPECT_TRUE(leader_threw);
    ASSERT_TRUE(waited);
    ASSERT_FALSE(waited->ok());
    EXPECT_EQ(waited->error(), AppError::other(std::string(INTERNAL_ERROR_MESSAGE)));

    set_fault_hook({});
    auto later = open_or_stop(r, 5);
    ASSERT_TRUE(later && later->ok()) << (later && !later->ok() ? later->error().message : "");
    EXPECT_EQ((*later)->rendered.text.substr(0, 6), "Hej Bo");
  }
}

// A flood of combining accents in any text of a mail reaches the page cut to thirty marks after
// each letter; ordinary accents, the HTML and the stored copy are untouched.
TEST(ReadingStored, FloodsOfAccentsAreCutInTheOpenedMessage) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  auto marks = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\xCC\x81";
    return s;
  };
  auto word = [](const std::string& text) { return "=?utf-8?b?" + base64_of(text) + "?="; };
  const std::string m30 = marks(30), flood = marks(5000);
  std::string raw = "From: " + word("Eve" + flood) + " <eve@example.se>\r\n" +
                    "To: " + word("Bo" + flood) + " <bo@example.se>\r\nCc: " + word("Cy Tiếng Việt") + " <cy@example.se>\r\n" +
                    "Subject: " + word("Bomb a" + flood) + "\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej Åsa, नमस्ते, e" + flood + "!\r\n"
                    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" +
                    word("fil" + flood + ".pdf") + "\"\r\n\r\n%PDF\r\n--b--\r\n";
  r.add_row("inbox", 3, 77, 1, &raw);
  auto [ok, view] = r.send("open_message", {{"account", r.user}, {"folder", "inbox"}, {"uid", 3}});
  ASSERT_TRUE(ok) << view.dump();
  EXPECT_EQ(view["subject"], "Bomb a" + m30);
  EXPECT_EQ(view["from_name"], "Eve" + m30);
  EXPECT_EQ(view["to"][0]["name"], "Bo" + m30);
  EXPECT_EQ(view["cc"][0]["name"], "Cy Tiếng Việt");
  EXPECT_EQ(view["text"], "Hej Åsa, नमस्ते, e" + m30 + "!");
  EXPECT_EQ(view["attachments"][0]["name"], "fil" + m30 + ".pdf");
}

// Mail made to take the web view's memory opens with only what can be measured drawn, and no
// more than the message's total, which follows the web view's limit as the shell tells it: an SVG
// of nested entities by its Content-ID, twenty inline pictures of 49 megapixels, twenty-four
// attached ones, and the same pictures as data: addresses.
TEST(ReadingStored, CraftedPicturesAreDrawnWithinTheMessagesTotal) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  r.shell->web_memory_mb = 4096;  // a total of two such pictures
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  const std::string big = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(7'000) + be32(7'000) +
                          std::string("\x08\x06\0\0\0\0\0\0\0", 9);  // 49 megapixels
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"vrelvrelvrel\">";
  for (char e = 'b'; e <= 'k'; ++e) {
    bomb += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + char(e - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><svg xmlns=\"http://www.w3.org/2000/svg\"><text>&k;</text></svg>";
  auto message = [](const std::string& html, const std::string& parts) {
    return "From: Eve <eve@example.se>\r\nSubject: Bilder\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n" +
           parts + "--b--\r\n";
  };
  auto part = [](const std::string& type, const std::string& header, const std::string& bytes) {
    return "--b\r\nContent-Type: " + type + "\r\n" + header + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_of(bytes) + "\r\n";
  };
  std::string inline_html, inline_parts, attached, data_html;
  for (int i = 0; i < 20; ++i) {
    inline_html += "<img src=\"cid:p" + std::to_string(i) + "@x\">";
    inline_parts += part("image/png", "Content-ID: <p" + std::to_string(i) + "@x>", big);
    data_html += "<img src=\"data:image/png;base64," + base64_of(big) + "\">";
  }
  for (int i = 0; i < 24; ++i) attached += part("image/png", "Content-Disposition: attachment; filename=p" + std::to_string(i) + ".png", big);
  const std::string raws[] = {message("<img src=\"cid:bomb\">", part("image/svg+xml", "Content-ID: <bomb>", bomb)),
                              message(inline_html, inline_parts), message("<p>Bilder</p>", attached), message(data_html, "")};

  auto open = [&](uint32_t uid) {
    r.add_row("inbox", uid, 1, 1, &raws[uid - 1]);
    auto [ok, view] = r.send("open_message", {{"account", r.user}, {"folder", "inbox"}, {"uid", uid}});
    EXPECT_TRUE(ok) << view.dump();
    size_t previews = 0;
    for (const auto& a : view["attachments"]) previews += a["image"].is_null() ? 0 : 1;
    const std::string html = view["html"].is_string() ? view["html"].get<std::string>() : "";
    size_t drawn = 0;
    for (size_t at = html.find("src=\"data:"); at != std::string::npos; at = html.find("src=\"data:", at + 1)) ++drawn;
    return std::tuple{html, view["attachments"].size(), previews, drawn};
  };
  // The SVG keeps its address and is listed, so it can still be saved.
  auto [svg_html, svg_listed, svg_previews, svg_drawn] = open(1);
  EXPECT_EQ(svg_html, "<img src=\"cid:bomb\">");
  EXPECT_EQ(svg_listed, 1u);
  EXPECT_EQ(svg_drawn + svg_previews, 0u);
  // Two pictures of 49 megapixels fit in the total; the other eighteen are listed without preview.
  auto [inline_result, inline_listed, inline_previews, inline_drawn] = open(2);
  EXPECT_EQ(inline_drawn, 2u);
  EXPECT_EQ(inline_listed, 18u);
  EXPECT_EQ(inline_previews, 0u);
  auto [attached_html, attached_listed, attached_previews, attached_drawn] = open(3);
  EXPECT_EQ(attached_listed, 24u);
  EXPECT_EQ(attached_previews, 2u);
  // Of the mail's own data: pictures the first two are drawn, the others lose their address.
  auto [data_result, data_listed, data_previews, data_drawn] = open(4);
  EXPECT_EQ(data_drawn, 2u);
  size_t dropped = 0;
  for (size_t at = data_result.find("src=\"about:invalid#image/png;base64,"); at != std::string::npos;
       at = data_result.find("src=\"about:invalid#", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, 18u);

  // The limit of a machine of 4 GB draws none of them; one of twice the memory, twice as many.
  for (auto [mb, drawn] : {std::pair{1024u, 0u}, std::pair{8192u, 4u}}) {
    r.shell->web_memory_mb = mb;
    r.add_row("inbox", 10 + mb, 1, 1, &raws[1]);
    auto [ok, view] = r.send("open_message", {{"account", r.user}, {"folder", "inbox"}, {"uid", 10 + mb}});
    ASSERT_TRUE(ok);
    const std::string html = view["html"].get<std::string>();
    size_t n = 0;
    for (size_t at = html.find("src=\"data:"); at != std::string::npos; at = html.find("src=\"data:", at + 1)) ++n;
    EXPECT_EQ(n, drawn) << mb;
    EXPECT_EQ(view["attachments"].size(), 20 - drawn) << mb;
  }
}

// An attached message, and one attached inside it, whose To opens groups by the hundred thousand
// overflowed GMime's stack when the row was clicked. Opened through the command, the mail shows
// and its attached message is saved with its fields under their own names.
TEST(ReadingStored, AttachedMessagesWithCraftedHeadersOpen) {
  Reading r("anna@example.se", "127.0.0.1", test::unused_loopback_port());
  const fs::path home = r.private_home();
  std::string groups;
  for (int i = 0; i < 150'000; ++i) groups += "a: ";
  const std::string attached =
      "From: Cy <cy@example.se>\r\nTo: " + groups + "Bo <bo@example.se>;\r\nSubject: inne\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=inre\r\n\r\n--inre\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--inre\r\nContent-Type: message/rfc822\r\n\r\nTo: " + groups + "\r\nSubject: innerst\r\n\r\nhej\r\n--inre--\r\n";
  std::string raw =
      "From: Anna <anna@example.se>\r\nTo: Bo <bo@example.se>\r\nSubject: vidare\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=yttre\r\n\r\n--yttre\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Se bilagan.\r\n--yttre\r\nContent-Type: message/rfc822\r\n\r\n" + attached + "--yttre--\r\n";
  r.add_row("inbox", 4, 77, 1, &raw);
  for (int click = 0; click < 2; ++click) {
    auto [ok, view] = r.send("open_message", {{"account", r.user}, {"folder", "inbox"}, {"uid", 4}});
    ASSERT_TRUE(ok) << r.last_text.substr(0, 300);
    EXPECT_EQ(view["subject"], "vidare");
    EXPECT_EQ(view["to"], nlohmann::json::parse(R"([{"name":"Bo","addr":"bo@example.se"}])"));
    EXPECT_EQ(view["text"], "Se bilagan.");
    ASSERT_EQ(view["attachments"].size(), 1u);
    EXPECT_EQ(view["attachments"][0]["name"], "bifogat-vrel-1.eml");
  }
  auto [sok, saved] = r.send("save_attachment", {{"account", r.user}, {"folder", "inbox"}, {"uid", 4}, {"index", 0}});
  ASSERT_TRUE(sok) << saved.dump();
  const std::string file = slurp(home / "Downloads" / saved.get<std::string>());
  EXPECT_EQ(file.rfind("From: Cy <cy@example.se>\r\nTo: a: a: ", 0), 0u) << file.substr(0, 100);
  EXPECT_NE(file.find("\r\n\r\nTo: a: a: "), std::string::npos);
  EXPECT_EQ(file.find("X-Vrel-Unread-"), std::string::npos);
}
