#include "core/answer_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/utf8.h"

namespace vrel {

AnswerText& AnswerText::operator=(AnswerText&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = o.p_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

AnswerText::~AnswerText() { std::free(p_); }

void AnswerText::grow(size_t more) {
  size_t want = cap_ < 4096 ? 4096 : cap_ * 2;
  if (want - size_ < more) want = size_ + more;
  void* p = std::realloc(p_, want + 1);
  if (!p) throw std::bad_alloc();
  p_ = static_cast<char*>(p);
  cap_ = want;
}

const char* AnswerText::c_str() {
  if (!p_) grow(0);
  p_[size_] = '\0';
  return p_;
}

void AnswerText::append_int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append(buf, static_cast<size_t>(r.ptr - buf));
}

void AnswerText::append_uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// True when none of the eight bytes needs a look of its own: no control character, quote,
// backslash or byte of a multi-byte sequence. Most text is plain ASCII, eight bytes a step.
inline bool plain_word(const unsigned char* p) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
  const uint64_t below_space = (x - ones * 0x20) & ~x;
  const uint64_t zero_quote = (quote - ones) & ~quote, zero_backslash = (backslash - ones) & ~backslash;
  return ((below_space | zero_quote | zero_backslash | x) & highs) == 0;
}

}  // namespace

void append_json_string(AnswerText& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t run = 0;  // start of the bytes that go out unchanged
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && plain_word(p + i)) i += 8;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      int len = utf8_sequence(s, i);
      if (len > 0) {
        i += static_cast<size_t>(len);
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD", 3);
      i += static_cast<size_t>(-len);
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

}  // namespace vrel
