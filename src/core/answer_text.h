#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vrel {

// The text of one answer to the page, written in place from first byte to last. It grows with
// realloc, which moves large blocks by remapping pages instead of copying them, so a list of a
// million rows never exists twice while it is written.
class AnswerText {
 public:
  AnswerText() = default;
  explicit AnswerText(std::string_view start) { append(start); }
  AnswerText(AnswerText&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
  AnswerText& operator=(AnswerText&& o) noexcept;
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;
  ~AnswerText();

  void append(const char* s, size_t n) {
    if (cap_ - size_ < n) grow(n);
    if (n) std::memcpy(p_ + size_, s, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) {
    if (size_ == cap_) grow(1);
    p_[size_++] = c;
  }
  AnswerText& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  AnswerText& operator+=(char c) {
    push_back(c);
    return *this;
  }
  void append_int(int64_t v);
  void append_uint(uint64_t v);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_ ? p_ : "", size_}; }
  // The text with a terminating NUL after it (not counted in size()).
  const char* c_str();
  // Drops everything after the first n bytes.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }

 private:
  void grow(size_t more);
  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;  // one byte more is always allocated, for the NUL of c_str()
};

// Appends s as a JSON string exactly as the program's JSON writer does (compact, non-ASCII kept
// as UTF-8): quote, backslash and control characters escaped, and every ill-formed UTF-8
// sequence replaced by one U+FFFD per maximal ill-formed part.
void append_json_string(AnswerText& out, std::string_view s);

}  // namespace vrel
