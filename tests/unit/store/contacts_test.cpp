#include <gtest/gtest.h>

#include <algorithm>

#include "list_fixture.h"
#include "store/contacts.h"

using namespace vrel;
using namespace vrel::store;

namespace {

struct Contacts : test::StoreFixture {
  const std::string me = "me@x.se";

  void record(const std::string& name, const std::string& addr, int64_t time) {
    auto s = record_contact(db, me, name, addr, time);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  std::tuple<std::string, int64_t, int64_t> row(const std::string& addr) {
    auto st = db.prepare("SELECT name, uses, last FROM contacts WHERE account=?1 AND addr=?2");
    st->bind(1, me).bind(2, addr);
    EXPECT_TRUE(*st->step()) << addr;
    return {st->text(0), st->int64(1), st->int64(2)};
  }
  std::vector<std::string> suggest(const std::string& typed) {
    auto r = suggest_contacts(db, me, clean_contact_query(typed));
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> out;
    for (const auto& s : *r) out.push_back(s.addr);
    return out;
  }
};

using A = std::vector<std::string>;

}  // namespace

TEST_F(Contacts, UpsertCountsUsesKeepsLatestTimeAndLastName) {
  record(" Anna Berg ", "  Anna@X.se ", 100);
  EXPECT_EQ(row("anna@x.se"), std::make_tuple(std::string("Anna Berg"), 1, 100));
  record("", "anna@x.se", 50);  // empty name, older time
  EXPECT_EQ(row("anna@x.se"), std::make_tuple(std::string("Anna Berg"), 2, 100));
  record("Anna B", "ANNA@x.se", 200);
  EXPECT_EQ(row("anna@x.se"), std::make_tuple(std::string("Anna B"), 3, 200));
  record("", "ny@x.se", 5);
  EXPECT_EQ(row("ny@x.se"), std::make_tuple(std::string(""), 1, 5));
}

TEST_F(Contacts, OwnAndEmptyAddressesAreSkipped) {
  record("Jag", " ME@X.SE\t", 1);
  record("Ingen", "   ", 1);
  record("Ingen", "", 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), 0);
  // The own address of another account is an ordinary contact.
  ASSERT_TRUE(record_contact(db, "other@x.se", "Jag", "me@x.se", 1).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts"), 1);
}

TEST_F(Contacts, AddressesAreLowerCasedBeyondAscii) {
  record("", "ÅSA@Örebro.SE", 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM contacts WHERE addr='åsa@örebro.se'"), 1);
}

TEST_F(Contacts, SuggestionsMatchAddressOrWordStarts) {
  record("Anna Berg", "anna@x.se", 1);
  record("Bertil Svensson", "bertil@y.se", 1);
  record("", "carl@berg.se", 1);
  struct Case {
    const char* q;
    A want;
  } cases[] = {
      {"ann", {"anna@x.se"}},          // address and name begin with it
      {"berg", {"anna@x.se"}},         // a later word of the name
      {"ANNA B", {"anna@x.se"}},       // ASCII letters of the name are folded
      {"erg", {}},                     // the middle of a word
      {"y.se", {}},                    // the middle of an address
      {"carl@", {"carl@berg.se"}},
      {"sv%e_n", {"bertil@y.se"}},     // wildcards are dropped
  };
  for (const auto& c : cases) {
    auto got = suggest(c.q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.q;
  }
}

TEST_F(Contacts, MostUsedFirstThenMostRecentAtMostSix) {
  // uses: a 3, b 2 (last 50), c 2 (last 90), d..h 1
  for (int i = 0; i < 3; ++i) record("", "a@x.se", 10);
  record("", "b@x.se", 50);
  record("", "b@x.se", 20);
  record("", "c@x.se", 90);
  record("", "c@x.se", 10);
  int t = 0;
  for (const char* a : {"d@x.se", "e@x.se", "f@x.se", "g@x.se", "h@x.se"}) record("", a, ++t);
  ASSERT_TRUE(record_contact(db, "other@x.se", "", "z@x.se", 999).ok());
  EXPECT_EQ(suggest("%_"), (A{"a@x.se", "c@x.se", "b@x.se", "h@x.se", "g@x.se", "f@x.se"}));
}

TEST_F(Contacts, NamesFoldOnlyAsciiLetters) {
  record("Åsa Öberg", "asa@x.se", 1);
  record("", "åke@x.se", 1);
  record("Örjan", "orjan@x.se", 1);
  EXPECT_EQ(suggest("Å"), A{"åke@x.se"});  // found by address, "Åsa" not by name
  EXPECT_EQ(suggest("åsa"), A{});
  EXPECT_EQ(suggest("Öberg"), A{});
  EXPECT_EQ(suggest("ÅKE"), A{"åke@x.se"});
  EXPECT_EQ(suggest("asa"), A{"asa@x.se"});
}

TEST(UnicodeLower, FullCaseMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÅÄÖ Éé", "åäö éé"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},
      {"Σ", "σ"},
      {"İ", "i\xCC\x87"},
      {"ДОМ", "дом"},
      {"a\xff" "B", "a\xff" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
  EXPECT_EQ(clean_contact_query("A%B_c"), "abc");
}
