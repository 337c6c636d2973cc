#include <gtest/gtest.h>

#include "mail/base64_content.h"
#include "mail/render.h"

using namespace vrel;

namespace {
std::string b64(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}
}  // namespace

TEST(Base64Content, PaddingInsideDoesNotEndTheContent) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 131) & 0xff);
  struct Case {
    const char* what;
    std::string encoded, want;
  } cases[] = {
      {"three pieces padded one by one", "QUE=\r\nQkI=\r\nQ0M=\r\n", "AABBCC"},
      {"double padding inside", "QQ==\nQg==\nQw==\n", "ABC"},
      {"ordinary lines", b64(bytes).substr(0, 76) + "\r\n" + b64(bytes).substr(76) + "\r\n", bytes},
      {"ordinary, one line", b64(bytes), bytes},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_base64_content(c.encoded), c.want);
    // Fed in awkward pieces, as a stream gives it, the result is the same.
    Base64ContentDecoder d;
    std::string out;
    size_t counted = 0;
    Base64ContentDecoder counter;
    for (size_t i = 0; i < c.encoded.size(); i += 7) {
      d.feed(std::string_view(c.encoded).substr(i, 7), out);
      counted += counter.count(std::string_view(c.encoded).substr(i, 7));
    }
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(counted, c.want.size());
  }
}
