// Scripted servers that behave unlike Dovecot in two places: one refuses to create the standard
// folders, the other keeps showing a connection the flags as they were when it opened the folder.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fake_account.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/mark_read.h"

using namespace vrel;
using namespace vrel::test;

namespace {

std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// Discovery as the loop's folder-list refresh runs it.
void rediscover(AppState& st) {
  auto found = with_connection_result<DiscoveredFolders>(st, kUser, ConnectionKind::Sync,
                                                         [](ImapConnection& c) { return discover_folders(c); });
  ASSERT_TRUE(found.ok()) << found.error().message;
  set_folders(st, kUser, *found);
}

}  // namespace

TEST(FolderCreation, ARefusedCreateIsReportedOnceAndDiscoveryGoesOn) {
  FakeAccount a;
  const std::string refused = " NO [NOPERM] Permission denied\r\n";
  auto& s = login(a.server.on_connection(), false, "", "IMAP4rev1");
  s.expect_line("a3 LIST \"\" *")
      .send("* LIST () \"/\" INBOX\r\na3 OK klart\r\n")
      .expect_line("a4 CREATE \"Sent\"")
      .send_line("a4 OK skapad")
      .expect_line("a5 SUBSCRIBE \"Sent\"")
      .send_line("a5 OK klart")
      .expect_line("a6 CREATE \"Drafts\"")
      .send("a6" + refused)
      .expect_line("a7 CREATE \"Trash\"")
      .send("a7" + refused)
      .expect_line("a8 SELECT \"INBOX\"")
      .send("* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\na8 OK klart\r\n")
      // The next refresh: refused again, told no more.
      .expect_line("a9 LIST \"\" *")
      .send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\na9 OK klart\r\n")
      .expect_line("a10 CREATE \"Drafts\"")
      .send("a10" + refused)
      .expect_line("a11 CREATE \"Trash\"")
      .send("a11" + refused)
      // Drafts made elsewhere; when it is gone and refused again, that is news.
      .expect_line("a12 LIST \"\" *")
      .send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n* LIST () \"/\" Drafts\r\na12 OK klart\r\n")
      .expect_line("a13 CREATE \"Trash\"")
      .send("a13" + refused)
      .expect_line("a14 LIST \"\" *")
      .send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\na14 OK klart\r\n")
      .expect_line("a15 CREATE \"Drafts\"")
      .send("a15" + refused)
      .expect_line("a16 CREATE \"Trash\"")
      .send("a16" + refused)
      .read_until_close();
  a.start();
  auto& st = *a.f->state;
  auto& shell = *a.f->shell;

  auto synced = sync_folder(st, kUser, "inbox");
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_EQ(st.folder_roles[kUser], (RoleMap{{"inbox", "INBOX"}, {"sent", "Sent"}}));
  const std::string reason = " E-postservern svarade med ett fel (No Response: Permission denied).\"";
  auto failed = shell.events_named("folders-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload,
            "\"Mapparna Utkast och Papperskorg kunde inte skapas på servern för kontot " + kUser + "." + reason);

  rediscover(st);
  EXPECT_EQ(shell.events_named("folders-failed").size(), 1u);
  rediscover(st);
  EXPECT_EQ(st.folder_roles[kUser].count("drafts"), 1u);
  EXPECT_EQ(shell.events_named("folders-failed").size(), 1u);
  rediscover(st);
  failed = shell.events_named("folders-failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].payload, "\"Mappen Utkast kunde inte skapas på servern för kontot " + kUser + "." + reason);
  a.finish();
}

namespace {

// A server that shows each connection the flags of INBOX as they were when that connection opened
// it: a SELECT of the mailbox it has selected already keeps the old view. UNSELECT, EXAMINE and
// SELECT after EXAMINE open it anew. One message, UID 5.
struct StaleViews {
  std::mutex mu;
  bool seen = false;  // the flag on the server
  struct View {
    bool open = false, read_only = false, seen = false;
  };
  std::map<int, View> views;  // by connection

  FakeScript::Responder connection(int id) {
    return [this, id](const std::string& line) -> std::string {
      std::lock_guard lock(mu);
      View& v = views[id];
      const std::string tag = tag_of(line);
      const std::string command = line.substr(tag.size() + 1);
      if (command == "SELECT \"INBOX\"" || command == "EXAMINE \"INBOX\"") {
        const bool read_only = command[0] == 'E';
        if (!v.open || v.read_only != read_only) v.seen = seen;
        v.open = true;
        v.read_only = read_only;
        return "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK klart\r\n";
      }
      if (command == "UNSELECT") {
        v.open = false;
        return tag + " OK klart\r\n";
      }
      if (command == "FETCH 1:1 (UID FLAGS)")
        return std::string("* 1 FETCH (UID 5 FLAGS (") + (v.seen ? "\\Seen" : "") + "))\r\n" + tag + " OK klart\r\n";
      if (command == "UID STORE 5 +FLAGS (\\Seen)") {
        seen = v.seen = true;
        return "* 1 FETCH (FLAGS (\\Seen))\r\n" + tag + " OK klart\r\n";
      }
      return tag + " BAD okänt\r\n";
    };
  }
};

}  // namespace

TEST(ReadMarks, AMessageReadHereStaysReadOnAServerThatShowsFlagsOnlyAfterANewSelect) {
  struct Case {
    std::string capabilities;
    std::vector<std::string> reopen;  // how the sync connection leaves INBOX after the mark
  } cases[] = {{"IMAP4rev1 UNSELECT", {"UNSELECT"}}, {"IMAP4rev1", {"EXAMINE \"INBOX\""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    StaleViews server;  // outlives the scripted connections that answer through it
    FakeAccount a;
    // Sync connection: three rounds of SELECT and FETCH, the second with the reopening first.
    auto& sync = login(a.server.on_connection(), false, "", c.capabilities);
    for (size_t i = 0; i < 6 + c.reopen.size(); ++i) sync.respond(server.connection(0));
    sync.read_until_close();
    // Background connection: the read mark, and leaving the folder after it.
    login(a.server.on_connection(), false, "", c.capabilities)
        .respond(server.connection(1))
        .respond(server.connection(1))
        .respond(server.connection(1))
        .read_until_close();
    a.start();
    a.store_inbox_message("ny", false);
    auto& f = *a.f;

    ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
    EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 0);
    // Opened here: read in the store at once, then on the server over the other connection.
    f.exec("UPDATE messages SET seen=1 WHERE uid=5");
    mark_read_on_server(f.state, kUser, "inbox", 5);
    {
      std::lock_guard lock(server.mu);
      ASSERT_TRUE(server.seen);
    }
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
      EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1) << "round " << round;
    }
    a.finish();
    std::vector<std::string> lines = a.server.lines(0);
    lines.erase(lines.begin(), lines.begin() + 2);  // LOGIN, CAPABILITY
    std::vector<std::string> expected = {"a3 SELECT \"INBOX\"", "a4 FETCH 1:1 (UID FLAGS)"};
    int tag = 5;
    for (const auto& command : c.reopen) expected.push_back("a" + std::to_string(tag++) + " " + command);
    for (int round = 0; round < 2; ++round) {
      expected.push_back("a" + std::to_string(tag++) + " SELECT \"INBOX\"");
      expected.push_back("a" + std::to_string(tag++) + " FETCH 1:1 (UID FLAGS)");
    }
    EXPECT_EQ(lines, expected);
  }
}

namespace {

// A server that keeps a flag change to the session that stored it until that session leaves the
// mailbox (UNSELECT, EXAMINE or SELECT; CLOSE as well, but that would expunge). Other sessions
// see what was published. One message, UID 5, in INBOX.
struct PrivateFlags {
  std::mutex mu;
  bool seen = false;          // published
  std::map<int, bool> stored;  // by connection: stored, not published yet
  std::vector<std::string> closes;

  void publish(int id) {
    if (stored[id]) seen = true;
    stored[id] = false;
  }

  FakeScript::Responder connection(int id) {
    return [this, id](const std::string& line) -> std::string {
      std::lock_guard lock(mu);
      const std::string tag = tag_of(line);
      const std::string command = line.substr(tag.size() + 1);
      if (command == "SELECT \"INBOX\"" || command == "EXAMINE \"INBOX\"") {
        publish(id);
        return "* 1 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK klart\r\n";
      }
      if (command == "UNSELECT" || command == "CLOSE") {
        if (command == "CLOSE") closes.push_back(line);
        publish(id);
        return tag + " OK klart\r\n";
      }
      if (command == "FETCH 1:1 (UID FLAGS)")
        return std::string("* 1 FETCH (UID 5 FLAGS (") + (seen || stored[id] ? "\\Seen" : "") + "))\r\n" + tag +
               " OK klart\r\n";
      if (command == "UID STORE 5 +FLAGS (\\Seen)") {
        stored[id] = true;
        return "* 1 FETCH (FLAGS (\\Seen))\r\n" + tag + " OK klart\r\n";
      }
      return tag + " BAD okänt\r\n";
    };
  }
};

}  // namespace

TEST(ReadMarks, TheStoringConnectionPublishesItsReadMarkByLeavingTheFolder) {
  struct Case {
    std::string capabilities;
    std::string leave;  // what the storing connection sends after the STORE
    std::vector<std::string> reopen;  // how the sync connection opens INBOX anew after the mark
  } cases[] = {{"IMAP4rev1 UNSELECT", "UNSELECT", {"UNSELECT"}}, {"IMAP4rev1", "EXAMINE \"INBOX\"", {"EXAMINE \"INBOX\""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    PrivateFlags server;
    FakeAccount a;
    // Sync connection: three rounds of SELECT and FETCH, the second with the reopening first.
    auto& sync = login(a.server.on_connection(), false, "", c.capabilities);
    for (size_t i = 0; i < 6 + c.reopen.size(); ++i) sync.respond(server.connection(0));
    sync.read_until_close();
    // Background connection: SELECT, the STORE and leaving the folder.
    auto& background = login(a.server.on_connection(), false, "", c.capabilities);
    for (int i = 0; i < 3; ++i) background.respond(server.connection(1));
    background.read_until_close();
    a.start();
    a.store_inbox_message("ny", false);
    auto& f = *a.f;

    ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
    f.exec("UPDATE messages SET seen=1 WHERE uid=5");  // opened here
    mark_read_on_server(f.state, kUser, "inbox", 5);
    {
      std::lock_guard lock(server.mu);
      EXPECT_TRUE(server.seen) << "the read mark is still private to the storing session";
    }
    // Later rounds, beyond the grace of the first one after the mark, keep it read.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(sync_folder(*f.state, kUser, "inbox").ok());
      EXPECT_EQ(f.scalar("SELECT seen FROM messages WHERE uid=5"), 1) << "round " << round;
    }
    a.finish();
    EXPECT_TRUE(server.closes.empty());
    std::vector<std::string> lines = a.server.lines(1);
    lines.erase(lines.begin(), lines.begin() + 2);  // LOGIN, CAPABILITY
    EXPECT_EQ(lines, (std::vector<std::string>{"a3 SELECT \"INBOX\"", "a4 UID STORE 5 +FLAGS (\\Seen)", "a5 " + c.leave}));
  }
}
