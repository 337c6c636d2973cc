#pragma once
#include <gtest/gtest.h>

#include <string>

#include "store/schema.h"
#include "temp_dir.h"

namespace vrel::test {

// A fresh "vrel.db" with helpers to put rows in.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  store::Db db;

  void SetUp() override {
    auto opened = store::open_database(dir.path() / "vrel.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(opened).value();
  }

  struct Msg {
    std::string account = "me@x.se";
    std::string folder = "inbox";
    int64_t uid = 1;
    std::string subject = "";
    int64_t date = 0;
    int seen = 0;
    int transient = 0;
    std::string from_name = "";
    std::string from_addr = "";
    std::string to_json = "[]";
    std::string message_id = "";
    std::string in_reply_to = "";
    int answered = 0;
  };

  void add(const Msg& m) {
    auto st = db.prepare(
        "INSERT INTO messages(account, folder, uid, subject, date, seen, transient, from_name, from_addr, to_json,"
        " message_id, in_reply_to, answered) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
    ASSERT_TRUE(st.ok()) << st.error().message;
    st->bind(1, m.account).bind(2, m.folder).bind(3, m.uid).bind(4, m.subject).bind(5, m.date);
    st->bind(6, int64_t{m.seen}).bind(7, int64_t{m.transient}).bind(8, m.from_name).bind(9, m.from_addr);
    st->bind(10, m.to_json).bind(11, m.message_id).bind(12, m.in_reply_to).bind(13, int64_t{m.answered});
    auto s = st->run();
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  void exec(const std::string& sql) {
    auto s = db.exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }

  int64_t scalar(const std::string& sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.ok());
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    return st->int64(0);
  }
};

}  // namespace vrel::test
