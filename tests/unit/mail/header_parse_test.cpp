#include <gtest/gtest.h>

#include "mail/header_parse.h"

using namespace vrel;

TEST(HeaderParse, ReadsTheFieldsTheHeaderFetchStores) {
  auto f = parse_header_section(
      "From: \"Anna A\" <anna@example.se>\r\n"
      "To: =?utf-8?q?B=C3=B6rje?= <borje@example.se>, Team: c@example.se, d@example.se;\r\n"
      "Cc: \r\n"
      "Subject:  =?iso-8859-1?q?R=E4kning?= \r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n"
      "Content-Type: Multipart/Mixed; boundary=\"x\"\r\n"
      "Message-ID: <abc@host>\r\n"
      "In-Reply-To: <first@host> <second@host>\r\n"
      "\r\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->from, (std::vector<AddressEntry>{{"Anna A", "anna@example.se"}}));
  EXPECT_EQ(f->to, (std::vector<AddressEntry>{{"Börje", "borje@example.se"}, {"", "c@example.se"}, {"", "d@example.se"}}));
  EXPECT_TRUE(f->cc.empty());
  EXPECT_EQ(f->subject, std::optional<std::string>("Räkning"));
  EXPECT_EQ(f->date, std::optional<int64_t>(1704099600));
  EXPECT_TRUE(f->multipart_mixed);
  EXPECT_EQ(f->message_id, std::optional<std::string>("abc@host"));
  EXPECT_EQ(f->in_reply_to, (std::vector<std::string>{"first@host", "second@host"}));
  EXPECT_EQ(address_list_json(f->to), R"([["Börje","borje@example.se"],["","c@example.se"],["","d@example.se"]])");
  EXPECT_EQ(address_list_json({}), "[]");
}

TEST(HeaderParse, ContentTypesAndOddAddresses) {
  struct Case {
    const char* ct;
    bool mixed;
  } cases[] = {{"multipart/mixed", true}, {"MULTIPART/MIXED; boundary=a", true}, {"multipart/alternative", false},
               {"multipart/related", false}, {"text/plain", false}, {"multipart", false}};
  for (const auto& c : cases) {
    auto f = parse_header_section(std::string("Content-Type: ") + c.ct + "\r\n\r\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->multipart_mixed, c.mixed) << c.ct;
  }
  auto two = parse_header_section("From: Tom <>, Eva <eva@example.se>\r\n\r\n");
  ASSERT_TRUE(two.has_value());
  ASSERT_FALSE(two->from.empty());
  EXPECT_EQ(two->from.front(), (AddressEntry{"Eva", "eva@example.se"}));
  auto last = parse_header_section("Subject: first\r\nSubject: second\r\n\r\n");
  EXPECT_EQ(last->subject, std::optional<std::string>("second"));
}
