/*
 * Checks that base64 content decodes to the expected bytes however it is padded, wrapped or cut. A
 * table of encoded texts is decoded whole, then again in small steps, while a second decoder
 * counts the bytes without writing them. Feeding must end with a finish call, which gives out what
 * an unpadded last group still holds.
 */
#include <gtest/gtest.h>

#include "mail/base64_content.h"
#include "mail/render.h"

using namespace vrel;

namespace {
std::string b64(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}
std::string unpadded(std::string_view bytes) {
  std::string s = b64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string decoded(std::string_view encoded) {
  Base64ContentDecoder d;
  std::string out;
  d.feed(encoded, out);
  d.finish(out);
  return out;
}
}  // namespace

TEST(Base64Content, PaddingEndsAGroupAndAMissingOneLosesNothing) {
  std::string bytes;
  // 131 is odd, so the sequence passes through all 256 byte values before it repeats.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131) & 0xff);
  const std::string letter = "Med vänliga hälsningar\nÅsa";
  struct Case {
    const char* what;
    std::string encoded, want;
  } cases[] = {
      {"three pieces padded one by one", "QUE=\r\nQkI=\r\nQ0M=\r\n", "AABBCC"},
      {"double padding inside", "QQ==\nQg==\nQw==\n", "ABC"},
      {"ordinary lines", b64(bytes).substr(0, 76) + "\r\n" + b64(bytes).substr(76) + "\r\n", bytes},
      {"ordinary, one line", b64(bytes), bytes},
      {"empty", "", ""},
      {"no final padding, three characters left", "QUJDREU", "ABCDE"},
      {"no final padding, two characters left", "QUJDRA\r\n", "ABCD"},
      {"a text ending in a two-byte letter, unpadded", unpadded(letter) + "\r\n", letter},
      {"unpadded over lines", unpadded(bytes.substr(0, 280)).substr(0, 76) + "\r\n" +
                                  unpadded(bytes.substr(0, 280)).substr(76) + "\r\n",
       bytes.substr(0, 280)},
      {"a piece padded twice", "QUJD==QUJD", "ABCABC"},
      {"one padding too many", "QUI==QUJD", "ABABC"},
      {"a stray padding between pieces", "QUJD\r\n=\r\nQUJD", "ABCABC"},
      {"padding after a group of one", "QUJDQ=QUJD", "ABCABC"},
      {"only padding", "====", ""},
      {"a single character left over", "QUJDQ", "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(c.encoded), c.want);
    // Fed in awkward pieces, as a stream gives it, the result and the count are the same.
    for (size_t step : {1u, 3u, 7u}) {
      // Steps of 1, 3 and 7 cut the four-character groups at shifting places. Decoding and
      // counting each carry a partial group between calls, so they need a decoder each.
      Base64ContentDecoder d, counter;
      std::string out;
      size_t counted = 0;
      for (size_t i = 0; i < c.encoded.size(); i += step) {
        d.feed(std::string_view(c.encoded).substr(i, step), out);
        counted += counter.count(std::string_view(c.encoded).substr(i, step));
      }
      d.finish(out);
      counted += counter.count_finish();
      EXPECT_EQ(out, c.want) << step;
      EXPECT_EQ(counted, c.want.size()) << step;
    }
  }
}

// "QUI" leaves a group of three, which finish() turns into "AB". If those characters stayed
// behind, the following "Q" would complete their group and "C" would be lost.
TEST(Base64Content, FinishStartsTheNextContentAfresh) {
  Base64ContentDecoder d;
  std::string out;
  d.feed("QUI", out);
  d.finish(out);
  d.feed("Qw", out);
  d.finish(out);
  EXPECT_EQ(out, "ABC");
}
