// The row the header fetch makes from one FETCH answer: INTERNALDATE forms, the Date header
// and "now" as fallbacks, and what a response without a header section leaves alone.
#include <gtest/gtest.h>

#include "sync/headers.h"

using namespace vrel;

TEST(InternalDate, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"01-Jan-2024 10:00:00 +0100", 1704099600},
      {"01-Jan-2024 10:00:00 -0500", 1704121200},   // west of UTC: the offset is added
      {"01-Jan-2024 10:00:00 +0000", 1704103200},
      {" 1-Jan-2024 10:00:00 +0000", 1704103200},   // a day padded with a space
      {"1-Jan-2024 10:00:00 +0000", 1704103200},
      {"29-Feb-2024 23:59:59 -1200", 1709294399},
      {"31-dec-1969 23:59:59 +0000", -1},           // month names in any case; before 1970
      {"01-Jan-2024 10:00:00 +0530", 1704083400},   // minutes in the zone
      {"01-Foo-2024 10:00:00 +0000", std::nullopt},
      {"01-Jan-24 10:00:00 +0000", std::nullopt},
      {"01-Jan-2024 10:00 +0000", std::nullopt},
      {"01-Jan-2024 10:00:00", std::nullopt},
      {"01-Jan-2024 10:00:00 +0000 x", std::nullopt},
      {"32-Jan-2024 10:00:00 +0000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_internal_date(c.text), c.want) << "'" << c.text << "'";
}

TEST(HeaderRow, DateFallbacksAndAHeaderlessAnswer) {
  auto fetch = [](std::optional<std::string> internal, std::optional<std::string> header) {
    imap::FetchData f;
    f.uid = 7;
    f.flags = std::vector<std::string>{"\\Seen"};
    f.internal_date = internal;
    if (internal) f.items.push_back({"INTERNALDATE", imap::Value::string(*internal)});
    if (header) f.items.push_back({"BODY[HEADER]", imap::Value::string(*header)});
    return f;
  };
  const std::string dated = "Date: Mon, 01 Jan 2024 10:00:00 -0500\r\nSubject:  Hej  \r\n\r\n";
  // INTERNALDATE wins; the Date header when it does not parse; "now" when neither is there.
  EXPECT_EQ(header_row_from_fetch(fetch("01-Jan-2024 10:00:00 +0100", dated), "a", "inbox", false, 5).row.date,
            1704099600);
  EXPECT_EQ(header_row_from_fetch(fetch("garbage", dated), "a", "inbox", false, 5).row.date, 1704121200);
  EXPECT_EQ(header_row_from_fetch(fetch(std::nullopt, "Subject: x\r\n\r\n"), "a", "inbox", false, 5).row.date, 5);
  auto row = header_row_from_fetch(fetch(std::nullopt, dated), "a", "inbox", false, 5).row;
  EXPECT_EQ(row.subject, "Hej");
  EXPECT_TRUE(row.has_header);
  EXPECT_TRUE(row.seen);

  // No header section: the row says so, so that a stored row keeps its header columns.
  auto bare = header_row_from_fetch(fetch("01-Jan-2024 10:00:00 +0100", std::nullopt), "a", "inbox", false, 5).row;
  EXPECT_FALSE(bare.has_header);
  EXPECT_EQ(bare.to_json, "[]");
  EXPECT_EQ(bare.subject, "");
}

// Over the 1 MiB cap each field the row needs keeps what fits: the short ones whole, the long
// ones cut at a line end, comma or blank, whatever their order in the section.
TEST(HeaderRow, ASectionOverTheCapKeepsEveryFieldTheRowNeeds) {
  std::string to, subject;
  for (int i = 0; to.size() < 1'500'000; ++i) to += "Anna Ek <a" + std::to_string(i) + "@example.se>, ";
  while (subject.size() < 1'500'000) subject += "ord ";
  const std::string section = "X-Spam: " + std::string(300'000, 'x') + "\r\nTo: " + to + "\r\nSubject: " + subject +
                              "\r\nFrom: =?utf-8?q?=C3=85sa?= <asa@example.se>\r\nIn-Reply-To: <i@example.se>\r\n"
                              "Message-ID: <m@example.se>\r\nContent-Type: multipart/mixed; boundary=b\r\n"
                              "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n\r\n";
  imap::FetchData f;
  f.uid = 9;
  f.items.push_back({"BODY[HEADER]", imap::Value::string(section)});
  auto r = header_row_from_fetch(f, "a", "inbox", false, 5);
  EXPECT_EQ(r.row.from_name, "Åsa");
  EXPECT_EQ(r.row.from_addr, "asa@example.se");
  EXPECT_EQ(r.row.message_id, "m@example.se");
  EXPECT_EQ(r.row.in_reply_to, "i@example.se");
  EXPECT_EQ(r.row.date, 1704099600);
  EXPECT_TRUE(r.row.has_att);
  // The two long fields share what is left: each keeps well over a third of the cap.
  EXPECT_GT(r.row.subject.size(), 350'000u);
  EXPECT_EQ(subject.compare(0, r.row.subject.size(), r.row.subject), 0);
  ASSERT_GT(r.to.size(), 8'000u);
  for (size_t i = 0; i < r.to.size(); ++i)
    ASSERT_EQ(r.to[i], (AddressEntry{"Anna Ek", "a" + std::to_string(i) + "@example.se"}));
}
