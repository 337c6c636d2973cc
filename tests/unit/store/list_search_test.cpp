#include <gtest/gtest.h>

#include "list_fixture.h"
#include "store/message_list.h"

using namespace vrel;
using namespace vrel::store;

namespace {

struct LocalSearch : test::StoreFixture {
  void SetUp() override {
    StoreFixture::SetUp();
    add({.uid = 1, .subject = "Möte om budget", .date = 10, .from_name = "Örjan", .from_addr = "orjan@x.se"});
    add({.uid = 2, .subject = "abc", .date = 20, .to_json = R"([["Kim","kim@y.se"]])"});
    add({.uid = 3, .subject = "Hej  där", .date = 30, .from_name = "Lisa", .from_addr = "lisa@x.se"});
    add({.uid = 4, .subject = "100% klart_nu", .date = 40});
    add({.folder = "sent", .uid = 5, .subject = "abc", .date = 50});
  }
  std::vector<uint32_t> hits(const std::string& q) {
    auto r = search_local(db, "me@x.se", "inbox", q);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<uint32_t> out;
    for (const auto& m : *r) out.push_back(m.uid);
    return out;
  }
};

using U = std::vector<uint32_t>;

}  // namespace

TEST_F(LocalSearch, CleaningAndMatchingRules) {
  struct Case {
    const char* q;
    U want;
    const char* why;
  } cases[] = {
      {"", {4, 3, 2, 1}, "empty text lists the folder"},
      {"%%__%", {4, 3, 2, 1}, "only wildcards: same as empty"},
      {"a%b_c", {2}, "wildcards between letters are dropped"},
      {"[", {4, 3, 2, 1}, "every to_json begins with ["},
      {"ABC", {2}, "ASCII letters ignore case"},
      {"möte", {1}, "same case outside ASCII matches"},
      {"MÖTE", {}, "Ö is not folded to ö"},
      {"örjan", {}, "ö does not find Ö"},
      {"Örjan", {1}, "sender name"},
      {"orjan@", {1}, "sender address"},
      {"kim@y", {2}, "raw recipients text"},
      {"hej  där", {3}, "inner spaces kept"},
      {" hej", {}, "no trimming"},
      {"100 klartnu", {}, "the cleaned text is searched as it is"},
      {"% klart", {4}, "the percent sign is dropped, the space after it kept"},
      {"nothing", {}, "no match"},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(c.q), c.want) << c.why << " [" << c.q << "]";
  EXPECT_EQ(clean_search_text(" %a_B% "), " aB ");
}

TEST_F(LocalSearch, AtMostThreeHundredNewestRows) {
  exec("DELETE FROM messages");
  for (int i = 1; i <= 305; ++i) add({.uid = i, .subject = "rad", .date = i});
  auto r = hits("rad");
  ASSERT_EQ(r.size(), 300u);
  EXPECT_EQ(r.front(), 305u);
  EXPECT_EQ(r.back(), 6u);
}

TEST_F(LocalSearch, HitListTextIsDigitsOnly) {
  EXPECT_NE(message_query_sql({}).find("uid IN (-1)"), std::string::npos);
  EXPECT_NE(message_query_sql({7, 4294967295u, 1}).find("uid IN (7,4294967295,1)"), std::string::npos);
}
