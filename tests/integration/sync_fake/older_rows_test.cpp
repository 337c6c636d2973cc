// Stored rows below the window of the newest 200 (older mail loaded on request) against a
// scripted folder: which rounds ask the server about them, the commands they send, and what
// goes when the server no longer has a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>

#include "fake_account.h"
#include "sync/folder_sync.h"
#include "sync/loop.h"

using namespace vrel;
using namespace vrel::test;

namespace {

std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// INBOX holding the given UIDs (ascending), every message read. Answers SELECT, FETCH of the
// window, UID SEARCH UID a:b and LIST; records the searches.
struct ScriptedFolder {
  std::mutex mu;
  std::vector<uint32_t> uids;
  bool refuse_search = false;
  std::vector<std::string> searches;

  void remove(uint32_t uid) {
    std::lock_guard lock(mu);
    std::erase(uids, uid);
  }
  size_t search_count() {
    std::lock_guard lock(mu);
    return searches.size();
  }

  FakeScript::Responder responder() {
    return [this](const std::string& line) -> std::string {
      std::lock_guard lock(mu);
      const std::string tag = tag_of(line);
      const std::string command = line.substr(tag.size() + 1);
      unsigned a = 0, b = 0;
      if (command == "SELECT \"INBOX\"")
        return "* " + std::to_string(uids.size()) + " EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK klart\r\n";
      if (std::sscanf(command.c_str(), "FETCH %u:%u (UID FLAGS)", &a, &b) == 2) {
        std::string out;
        for (unsigned seq = a; seq <= b && seq <= uids.size(); ++seq)
          out += "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uids[seq - 1]) + " FLAGS (\\Seen))\r\n";
        return out + tag + " OK klart\r\n";
      }
      if (std::sscanf(command.c_str(), "UID SEARCH UID %u:%u", &a, &b) == 2) {
        searches.push_back(command);
        if (refuse_search) return tag + " BAD [CANNOT] nej\r\n";
        std::string out = "* SEARCH";
        for (uint32_t uid : uids)
          if (uid >= a && uid <= b) out += " " + std::to_string(uid);
        return out + "\r\n" + tag + " OK klart\r\n";
      }
      if (command == "LIST \"\" *")
        return "* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Sent\r\n* LIST (\\Drafts) \"/\" Drafts\r\n"
               "* LIST (\\Trash) \"/\" Trash\r\n" + tag + " OK klart\r\n";
      return tag + " BAD okänt\r\n";
    };
  }
};

std::vector<uint32_t> uid_range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t u = first; u <= last; ++u) out.push_back(u);
  return out;
}

// Stored rows of the inbox, read and with a body, so that a round fetches nothing for them.
void store_rows(StateFixture& f, const std::vector<uint32_t>& uids) {
  f.exec("INSERT OR IGNORE INTO folder_state VALUES('" + kUser + "','inbox',7)");
  std::ostringstream sql;
  sql << "INSERT INTO messages(account, folder, uid, subject, seen, raw) VALUES";
  for (size_t i = 0; i < uids.size(); ++i)
    sql << (i ? "," : "") << "('" << kUser << "','inbox'," << uids[i] << ",'x',1,X'00')";
  f.exec(sql.str());
}

std::set<uint32_t> stored_below(StateFixture& f, uint32_t window_lowest) {
  std::set<uint32_t> out;
  std::lock_guard lock(f.state->db_mu);
  auto st = f.state->db.cached("SELECT uid FROM messages WHERE folder='inbox' AND uid<?1");
  EXPECT_TRUE(st.ok());
  (*st)->bind(1, static_cast<int64_t>(window_lowest));
  for (;;) {
    auto row = (*st)->step();
    if (!row || !*row) break;
    out.insert(static_cast<uint32_t>((*st)->int64(0)));
  }
  return out;
}

}  // namespace

TEST(OlderRows, RowsBelowTheWindowThatTheServerNoLongerHasGo) {
  struct Case {
    const char* name;
    std::vector<uint32_t> on_server;  // besides the window
    std::vector<uint32_t> window;
    std::vector<uint32_t> stored_older;
    OlderRows older_rows;
    bool refuse_search;
    std::vector<std::string> searches;
    std::set<uint32_t> left;
  };
  const auto full = uid_range(101, 300);
  auto many = uid_range(1, 1500);
  std::erase(many, 3u);
  std::erase(many, 1200u);
  auto all_but = [](std::vector<uint32_t> v, std::set<uint32_t> gone) {
    std::erase_if(v, [&](uint32_t u) { return gone.count(u) > 0; });
    return std::set<uint32_t>(v.begin(), v.end());
  };
  const Case cases[] = {
      // The window is the whole mailbox: what lies below it is gone, without asking.
      {"not full, ordinary round", {}, {10, 11, 12}, {4, 7}, OlderRows::Leave, false, {}, {}},
      {"not full, looking back", {}, {10, 11, 12}, {4, 7}, OlderRows::Check, false, {}, {}},
      {"full, ordinary round", {50, 60, 70}, full, {40, 50, 60, 70}, OlderRows::Leave, false, {}, {40, 50, 60, 70}},
      {"full, looking back", {50, 60, 70}, full, {40, 50, 60, 70}, OlderRows::Check, false, {"UID SEARCH UID 40:70"},
       {50, 60, 70}},
      {"full, search refused", {50, 60, 70}, full, {40, 50, 60, 70}, OlderRows::Check, true, {"UID SEARCH UID 40:70"},
       {40, 50, 60, 70}},
      // Many older rows are asked about in pages, so neither a command nor its answer grows
      // with the folder.
      {"full, many older rows", many, uid_range(1501, 1700), uid_range(1, 1500), OlderRows::Check, false,
       {"UID SEARCH UID 1:1000", "UID SEARCH UID 1001:1500"}, all_but(uid_range(1, 1500), {3, 1200})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFolder folder;
    folder.uids = c.on_server;
    folder.uids.insert(folder.uids.end(), c.window.begin(), c.window.end());
    folder.refuse_search = c.refuse_search;
    FakeAccount a;
    auto& s = login(a.server.on_connection(), false);
    for (size_t i = 0; i < 2 + c.searches.size(); ++i) s.respond(folder.responder());
    s.read_until_close();
    a.start();
    auto& f = *a.f;
    f.state->folder_roles[kUser] = {{"inbox", "INBOX"}};
    store_rows(f, c.stored_older);
    store_rows(f, c.window);

    auto changed = sync_folder(*f.state, kUser, "inbox", c.older_rows);
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    const auto left = stored_below(f, c.window.front());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(*changed, left.size() < c.stored_older.size());
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE uid>=" + std::to_string(c.window.front())),
              static_cast<int64_t>(c.window.size()));
    a.finish();
    EXPECT_EQ(folder.searches, c.searches);
  }
}

TEST(OlderRows, TheLoopLooksBackAtTheStartWhenWokenAndOnFolderListRounds) {
  ScriptedFolder folder;
  folder.uids = {20, 50, 60};  // 20 was never loaded; it keeps the window short of the whole folder
  const auto window = uid_range(101, 300);
  folder.uids.insert(folder.uids.end(), window.begin(), window.end());
  LoopTiming& t = loop_timing();
  t.tick_ms = 1;
  t.folder_list_every = 5;

  FakeAccount a;
  auto& s = login(a.server.on_connection(), false);
  // Cycle 1 (first pass) SELECT, FETCH, SEARCH; 2 SELECT, FETCH; 3 (woken) SELECT, FETCH,
  // SEARCH; 4 SELECT, FETCH; 5 SELECT, FETCH, SEARCH, LIST.
  for (int i = 0; i < 14; ++i) s.respond(folder.responder());
  s.read_until_close();
  a.start();
  auto& f = *a.f;
  f.state->folder_roles[kUser] = {{"inbox", "INBOX"}};
  store_rows(f, {40, 50, 60});
  store_rows(f, window);
  {
    SyncLoop loop(f.state);
    loop.cycle();  // the first pass
    EXPECT_EQ(folder.search_count(), 1u);
    EXPECT_EQ(stored_below(f, 101), (std::set<uint32_t>{50, 60}));

    folder.remove(50);
    loop.cycle();  // an ordinary round leaves the older rows alone
    EXPECT_EQ(folder.search_count(), 1u);
    EXPECT_EQ(stored_below(f, 101), (std::set<uint32_t>{50, 60}));

    f.state->wake = true;  // the page asks for a round
    loop.wait();
    loop.cycle();
    EXPECT_EQ(folder.search_count(), 2u);
    EXPECT_EQ(stored_below(f, 101), std::set<uint32_t>{60});

    folder.remove(60);
    loop.cycle();
    EXPECT_EQ(folder.search_count(), 2u);
    loop.cycle();  // the folder-list round
    EXPECT_EQ(folder.search_count(), 3u);
    EXPECT_TRUE(stored_below(f, 101).empty());
  }
  t.tick_ms = 500;
  t.folder_list_every = 20;
  a.finish();
}
