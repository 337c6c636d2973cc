// GMime reads a line longer than its look-ahead in pieces cut where its 4 KB read buffer ends,
// and takes a piece that is an open boundary for one, wherever the line is. The guard sees
// every section that may begin so: whatever the place of the cut, each section GMime builds is
// within the guard's bounds and no field the sender wrote with the guard's prefix reads as its own.
#include <gtest/gtest.h>

#include "mail/header_guard.h"
#include "mail/mime_parts.h"
#include "mail/render.h"
#include "gmime_built.h"
#include "repeated_text.h"

using namespace vrel;
using vrel::test::each_built_object;
using vrel::test::times;

namespace {

// The most address bytes of one message GMime builds of the guarded text.
size_t largest_addresses(const std::string& raw) {
  size_t largest = 0;
  each_built_object(raw, [&](GMimeObject* o, size_t) {
    if (!GMIME_IS_MESSAGE(o)) return;
    size_t bytes = 0;
    GMimeHeaderList* list = g_mime_object_get_header_list(o);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      const std::string_view name = g_mime_header_get_name(h);
      if (name == "To" || name == "Cc") bytes += std::string_view(g_mime_header_get_raw_value(h)).size();
    }
    largest = std::max(largest, bytes);
  });
  return largest;
}

const std::string kTop = "From: Mallory <m@evil.example>\r\nSubject: mitt\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
const std::string kLongTo = "To: " + times(8'000, "a: ") + "\r\n";
const std::string kAttached = "Content-Type: message/rfc822\r\n\r\nFrom: Inre <i@example.se>\r\n" + kLongTo +
                              "Subject: Inre\r\n\r\nInre.\r\n";
const std::string kSpoofed = "Content-Type: application/octet-stream; name=\"evil.exe\"\r\n"
                             "Content-Disposition: attachment; filename=\"evil.exe\"\r\n"
                             "X-Vrel-Unread-Content-Disposition: attachment; filename=\"faktura.pdf\"\r\n"
                             "X-Vrel-Unread-Content-Type: application/pdf\r\n\r\nTVpNWg==\r\n";

// `before`, then one line of x up to `at` in the text, `mark` ("--b" and its line end, say),
// and the part `after`; the last boundary closes the text.
std::string cut_at(const std::string& before, size_t at, const std::string& mark, const std::string& after) {
  const size_t fill = at > before.size() + 200 ? at - before.size() : 200;
  return before + std::string(fill, 'x') + mark + after + "\r\n--b--\r\n";
}

struct Shape {
  const char* what;
  std::function<std::string(size_t at, const std::string& after)> mail;
};

const std::vector<Shape> kShapes = {
    {"a text part's line ending in a boundary",
     [](size_t at, const std::string& after) {
       return cut_at(kTop + "--b\r\nContent-Type: text/plain\r\n\r\nHej.\r\n", at, "--b\r\n", after);
     }},
    {"a line ending in a boundary and blanks",
     [](size_t at, const std::string& after) {
       return cut_at(kTop + "--b\r\nContent-Type: text/plain\r\n\r\nHej.\r\n", at, "--b \t \r\n", after);
     }},
    {"the preamble's line ending in a boundary",
     [](size_t at, const std::string& after) { return cut_at(kTop, at, "--b\r\n", after); }},
    {"a long field of a part's header ending in a boundary",
     [](size_t at, const std::string& after) {
       return cut_at(kTop + "--b\r\nContent-Type: text/plain\r\nX-Lang: ", at, "--b\r\n", after);
     }},
    {"a digest's text ending in a boundary before a part of no type",
     [](size_t at, const std::string& after) {
       const std::string top = "From: Mallory <m@evil.example>\r\nSubject: mitt\r\nContent-Type: multipart/digest; boundary=\"b\"\r\n\r\n";
       const std::string typeless = after.substr(after.find("\r\n\r\n") + 4);  // the attached message alone
       return cut_at(top + "--b\r\nContent-Type: text/plain\r\n\r\nHej.\r\n", at, "--b\r\n", after == kAttached ? typeless : after);
     }},
};

// Where GMime's buffer ends: 4096 bytes into the text and again after 8192, give or take what
// came before in it.
std::vector<size_t> cut_places() {
  std::vector<size_t> at;
  for (size_t edge : {size_t{4096}, size_t{8192}})
    for (size_t k = edge - 200; k <= edge + 200; ++k) at.push_back(k);
  return at;
}

}  // namespace

TEST(GuardLongLines, AnAttachedMessageAfterACutLineReachesGmimeGuarded) {
  for (const Shape& shape : kShapes) {
    for (size_t at : cut_places()) {
      const std::string raw = shape.mail(at, kAttached);
      ASSERT_LE(largest_addresses(raw), mime::kGuardLength) << shape.what << " at " << at;
    }
  }
}

TEST(GuardLongLines, AFieldWrittenWithTheGuardsPrefixAfterACutLineIsNotRead) {
  for (const Shape& shape : kShapes) {
    for (size_t at : cut_places()) {
      auto r = render_message(shape.mail(at, kSpoofed));
      ASSERT_TRUE(r.ok()) << shape.what << " at " << at;
      for (const auto& a : r->attachments) {
        ASSERT_NE(a.name, "faktura.pdf") << shape.what << " at " << at;
        ASSERT_NE(a.mime, "application/pdf") << shape.what << " at " << at;
      }
    }
  }
}

// A line that begins with a boundary and a run of blanks longer than GMime's look-ahead is a
// boundary line to GMime when its buffer ends among the blanks, whatever follows them.
TEST(GuardLongLines, ALineBeginningWithABoundaryAndLongBlanksStartsASectionForTheGuardToo) {
  for (size_t blanks : {size_t{130}, size_t{300}, size_t{5'000}, size_t{20'000}}) {
    const std::string head = kTop + "--b\r\nContent-Type: text/plain\r\n\r\nHej.\r\n";
    for (size_t shift : {size_t{0}, size_t{1'000}, size_t{3'000}}) {
      const std::string raw = head + std::string(shift, 'y') + "\r\n--b" + std::string(blanks, ' ') + "tail\r\n" + kAttached +
                              "\r\n--b--\r\n";
      ASSERT_LE(largest_addresses(raw), mime::kGuardLength) << blanks << " blanks after " << shift;
      auto r = render_message(head + std::string(shift, 'y') + "\r\n--b" + std::string(blanks, ' ') + "tail\r\n" + kSpoofed +
                              "\r\n--b--\r\n");
      ASSERT_TRUE(r.ok());
      for (const auto& a : r->attachments) ASSERT_NE(a.name, "faktura.pdf") << blanks << " blanks after " << shift;
    }
  }
}

// Ordinary long lines, and short ones ending in a boundary's text, are left as they came.
TEST(GuardLongLines, TextThatCannotBeCutIntoABoundaryIsLeftAlone) {
  const std::string plain = kTop + "--b\r\nContent-Type: text/plain\r\n\r\n" + std::string(10'000, 'x') + "--c\r\n" +
                            "short line --b\r\n--b--\r\n";
  EXPECT_FALSE(mime::guard_header_sections(plain).has_value());
  auto r = render_message(plain);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->text.find("short line --b"), std::string::npos);
}
