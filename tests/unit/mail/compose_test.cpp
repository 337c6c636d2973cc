/*
 * Checks the JSON form of a Compose record in both directions. The writer's output is compared
 * with exact text and fed back through read_compose_record, so a change of key order, escaping or
 * null handling shows up here. A shared table then runs each input through two readers, one taking
 * JSON text and one an already parsed value, and expects the same verdict from both. The last test
 * covers repeated keys, where the two readers differ on purpose, and malformed text, which only
 * the text reader can be given.
 */
#include <gtest/gtest.h>

#include "mail/compose.h"

using namespace vrel;

namespace {

// Sets all eleven fields to something other than their defaults, so that a field dropped by the
// writer or the reader breaks the round trip.
Compose full() {
  Compose c;
  c.account = "anna@example.se";
  c.to = "Bo <bo@example.se>, \"Svensson, Eva\" <eva@example.se>";
  c.cc = "c@example.se";
  c.subject = "Räkning \"mars\"\t\\";
  c.body = "Hej\r\nrad två\x01";
  c.body_html = "<p>Hej</p>";
  c.attachments = {"/home/anna/a.pdf", "/tmp/ö.png"};
  c.reply_to = MsgRef{"inbox", 7};
  c.forward_of = MsgRef{"u:Kvitton/2024", 4294967295u};
  // The second index is 2^64-1, the largest uint64_t. A detour through double would round it to
  // 2^64, and a signed 64-bit integer could not hold it.
  c.forward_attachments = {0, 18446744073709551615ull};
  c.draft_uid = 12;
  return c;
}

// Serves both as expected output and as input. Unset optionals are written as null, not left out,
// while empty strings and lists keep their own empty forms. The two raw literals join with no line
// break between them.
constexpr const char* DEFAULT_TEXT =
    R"({"account":"","to":"","cc":"","subject":"","body":"","body_html":null,"attachments":[],)"
    R"("reply_to":null,"forward_of":null,"forward_attachments":[],"draft_uid":null})";

}  // namespace

TEST(Compose, WritesElevenKeysCompactlyAndReadsBack) {
  EXPECT_EQ(compose_json_text(Compose{}), DEFAULT_TEXT);
  auto back = read_compose_record(DEFAULT_TEXT);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Compose{});

  std::string text = compose_json_text(full());
  // Quotes, backslash, tab and line ends get their short escapes, while UTF-8 letters and slashes
  // pass through unescaped.
  EXPECT_EQ(text,
            R"({"account":"anna@example.se","to":"Bo <bo@example.se>, \"Svensson, Eva\" <eva@example.se>",)"
            R"("cc":"c@example.se","subject":"Räkning \"mars\"\t\\","body":"Hej\r\nrad två\u0001",)"
            R"("body_html":"<p>Hej</p>","attachments":["/home/anna/a.pdf","/tmp/ö.png"],)"
            R"("reply_to":{"folder":"inbox","uid":7},"forward_of":{"folder":"u:Kvitton/2024","uid":4294967295},)"
            R"("forward_attachments":[0,18446744073709551615],"draft_uid":12})");
  auto r = read_compose_record(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, full());
  // Appends to what the buffer already holds.
  std::string buf = "x";
  write_compose_record(Compose{}, buf);
  EXPECT_EQ(buf, std::string("x") + DEFAULT_TEXT);
}

// Unknown keys are ignored and names are case-sensitive, so "Account" is merely unknown. An array
// gives fields by position: a Compose may stop early but not exceed eleven elements, while a
// MsgRef needs exactly two. An integer one above the uint64_t maximum is parsed as a floating
// point number, hence that message.
TEST(Compose, ReadingTable) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;  // a piece of the reader's message when it fails
  } cases[] = {
      {"{}", true, ""},
      {"[]", true, ""},
      {R"({"bcc":"x@y.se","Account":{"a":[1,2]},"extra":[{"b":null}]})", true, ""},
      {R"({"account":null})", false, "invalid type: null, expected a string"},
      {R"({"to":5})", false, "expected a string"},
      {R"({"body_html":null})", true, ""},
      {R"({"body_html":""})", true, ""},
      {R"({"body_html":1})", false, "expected a string"},
      {R"({"attachments":["a",1]})", false, "expected a string"},
      {R"({"attachments":"a"})", false, "expected a sequence"},
      {R"({"reply_to":{"uid":7,"folder":"inbox"}})", true, ""},
      {R"({"reply_to":["inbox",7]})", true, ""},
      {R"({"reply_to":["inbox"]})", false, "struct MsgRef with 2 elements"},
      {R"({"reply_to":["inbox",7,1]})", false, "invalid length 3"},
      {R"({"reply_to":{"folder":"inbox"}})", false, "missing field `uid`"},
      {R"({"reply_to":{"uid":1}})", false, "missing field `folder`"},
      {R"({"reply_to":{"folder":"inbox","uid":1,"x":2}})", true, ""},
      {R"({"forward_of":"inbox"})", false, "expected struct MsgRef"},
      {R"({"reply_to":{"folder":"inbox","uid":4294967296}})", false, "invalid value: integer `4294967296`, expected u32"},
      {R"({"draft_uid":4294967295})", true, ""},
      {R"({"draft_uid":4294967296})", false, "expected u32"},
      {R"({"draft_uid":-1})", false, "invalid value: integer `-1`"},
      {R"({"draft_uid":1.0})", false, "invalid type: floating point `1.0`"},
      {R"({"forward_attachments":[0,18446744073709551615]})", true, ""},
      {R"({"forward_attachments":[-1]})", false, "integer `-1`"},
      {R"({"forward_attachments":[1e2]})", false, "floating point"},
      {R"({"forward_attachments":[18446744073709551616]})", false, "floating point"},
      {R"(["a","b","c","d","e",null,[],null,["sent",3],[1],5])", true, ""},
      {R"(["a","b","c","d","e",null,[],null,null,[],5,6])", false, "invalid length 12"},
      {R"("text")", false, "expected struct Compose"},
      {"null", false, "invalid type: null, expected struct Compose"},
      {"5", false, "expected struct Compose"},
  };
  // Rows must be well-formed JSON, since json::parse throws otherwise, and must not repeat a key,
  // since the two readers then disagree. Such inputs belong in the last test.
  for (const auto& c : cases) {
    auto text = read_compose_record(c.json);
    auto value = compose_from_value(nlohmann::json::parse(c.json));
    EXPECT_EQ(text.ok(), c.ok) << c.json;
    EXPECT_EQ(value.ok(), c.ok) << c.json;
    // The message is read only from a result that did fail; a wrong verdict is already reported
    // above.
    if (!c.ok && !text.ok()) {
      EXPECT_NE(text.error().find(c.error_part), std::string::npos) << text.error();
    }
    if (!c.ok && !value.ok()) {
      EXPECT_NE(value.error().find(c.error_part), std::string::npos) << value.error();
    }
  }
}

TEST(Compose, ReadValuesAndForms) {
  auto both = read_compose_record(R"({"reply_to":{"uid":7,"folder":"inbox"},"forward_of":["inbox",7]})");
  ASSERT_TRUE(both.ok());
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(both->reply_to, (MsgRef{"inbox", 7}));
  EXPECT_EQ(both->forward_of, both->reply_to);
  // Written back, a reference is always the object form, folder first.
  EXPECT_NE(compose_json_text(*both).find(R"("reply_to":{"folder":"inbox","uid":7},"forward_of":{"folder":"inbox","uid":7})"),
            std::string::npos);

  auto html = read_compose_record(R"({"body_html":""})");
  ASSERT_TRUE(html.ok());
  // An empty HTML body is present and differs from null, which means there is none.
  EXPECT_EQ(html->body_html, std::optional<std::string>(""));
  EXPECT_FALSE(read_compose_record(R"({"body_html":null})")->body_html.has_value());

  // Positions follow the order in which the writer puts the keys.
  auto arr = read_compose_record(R"(["acc","to","cc","subj","body",null,["/a"],null,["sent",3],[1,2],5])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->account, "acc");
  EXPECT_EQ(arr->attachments, std::vector<std::string>{"/a"});
  EXPECT_EQ(arr->forward_of, (MsgRef{"sent", 3}));
  EXPECT_EQ(arr->forward_attachments, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(arr->draft_uid, std::optional<uint32_t>(5));
  // Fields past the end of a short array keep their defaults.
  auto shortarr = read_compose_record(R"(["acc","to"])");
  ASSERT_TRUE(shortarr.ok());
  EXPECT_EQ(shortarr->to, "to");
  EXPECT_EQ(shortarr->cc, "");
  EXPECT_FALSE(shortarr->draft_uid.has_value());

  // Two layers: the result says whether the text could be read, the optional inside it whether a
  // reference was given. The text null therefore succeeds with an empty optional, while a repeated
  // key fails.
  auto ref = message_ref_from_text(R"(["drafts",9])");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref, (std::optional<MsgRef>(MsgRef{"drafts", 9})));
  EXPECT_FALSE(message_ref_from_text("null")->has_value());
  EXPECT_FALSE(message_ref_from_text(R"({"folder":"a","uid":1,"uid":2})").ok());
}

TEST(Compose, StoredTextIsStrictTheArgumentIsLastWins) {
  const char* twice = R"({"to":"first@example.se","to":"second@example.se"})";
  auto stored = read_compose_record(twice);
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().find("duplicate field `to`"), std::string::npos);
  // The same object as a command argument: the arguments were parsed before, last value wins.
  auto arg = compose_from_value(nlohmann::json::parse(twice));
  ASSERT_TRUE(arg.ok());
  EXPECT_EQ(arg->to, "second@example.se");
  // A repeated key inside a nested reference fails too.
  EXPECT_FALSE(read_compose_record(R"({"reply_to":{"folder":"a","folder":"b","uid":1}})").ok());
  // Equal keys in different objects are not repeats.
  EXPECT_TRUE(read_compose_record(R"({"reply_to":{"folder":"a","uid":1},"forward_of":{"folder":"a","uid":1}})").ok());

  // Only whitespace may surround the single JSON value; empty, cut-off or trailing text is an
  // error.
  for (const char* bad : {"", "   ", "{} x", "{}{}", "[] ,", "{\"to\":\"a\"", "{'to':1}"}) {
    EXPECT_FALSE(read_compose_record(bad).ok()) << bad;
  }
  for (const char* good : {"{} ", "\n\t{}\r\n", " [ ] "}) EXPECT_TRUE(read_compose_record(good).ok()) << good;
}
