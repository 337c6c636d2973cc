#include <gtest/gtest.h>

#include <algorithm>

#include "sync/search.h"

using namespace vrel;

namespace {

struct QueryCase {
  const char* name;
  std::string folder;
  std::string q;
  std::string cleaned;
  std::string criteria;  // empty: nothing is searched
};

const QueryCase kCases[] = {
    {"plain_inbox", "inbox", "faktura", "faktura", R"(CHARSET UTF-8 OR FROM "faktura" SUBJECT "faktura")"},
    {"sent_uses_to", "sent", "faktura", "faktura", R"(CHARSET UTF-8 OR TO "faktura" SUBJECT "faktura")"},
    {"drafts_uses_to", "drafts", "x", "x", R"(CHARSET UTF-8 OR TO "x" SUBJECT "x")"},
    {"trash_uses_from", "trash", "x", "x", R"(CHARSET UTF-8 OR FROM "x" SUBJECT "x")"},
    {"user_folder_named_sent_uses_from", "u:sent", "x", "x", R"(CHARSET UTF-8 OR FROM "x" SUBJECT "x")"},
    {"non_ascii_goes_as_literal", "inbox", "möte", "möte", "CHARSET UTF-8 OR FROM {5}möte SUBJECT {5}möte"},
    {"removed_characters_join_words", "inbox", "a\tb\"c\\d\re", "abcde", R"(CHARSET UTF-8 OR FROM "abcde" SUBJECT "abcde")"},
    {"c1_control_and_del_go", "inbox", "a\xc2\x85" "b\x7f" "c", "abc", R"(CHARSET UTF-8 OR FROM "abc" SUBJECT "abc")"},
    {"latin1_letters_stay", "inbox", "\xc2\xa0\xc3\xa5r\xe3\x80\x80", "år", "CHARSET UTF-8 OR FROM {3}år SUBJECT {3}år"},
    {"only_blanks_quotes_backslashes", "inbox", " \"\\ \" ", "", ""},
};

class ServerQuery : public ::testing::TestWithParam<QueryCase> {};

}  // namespace

TEST_P(ServerQuery, CleansAndBuildsCriteria) {
  const auto& c = GetParam();
  const auto cleaned = clean_server_query(c.q);
  EXPECT_EQ(cleaned, c.cleaned);
  if (c.criteria.empty()) return;
  // Strings as the session sends them: quoted when ASCII, else as a literal ({size} and the bytes).
  std::string wire;
  for (const auto& a : server_search_criteria(c.folder, cleaned)) {
    if (!wire.empty()) wire += ' ';
    const bool ascii = std::all_of(a.text.begin(), a.text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    wire += !a.is_string ? a.text : ascii ? "\"" + a.text + "\"" : "{" + std::to_string(a.text.size()) + "}" + a.text;
  }
  EXPECT_EQ(wire, c.criteria);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerQuery, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
