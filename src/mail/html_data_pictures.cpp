#include "mail/html_data_pictures.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/html_text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

constexpr uint32_t END = 0xFFFFFFFF;    // past the end of the HTML
constexpr uint32_t SEVERAL = 0xFFFFFFFE;  // a reference that stands for more than one character

// A data: head ("image/png;base64") longer than this is no picture's; its "data:" is dropped
// when it starts like one.
constexpr size_t HEAD_LIMIT = 256;

// One character as the web view reads it, and where its text ends in the HTML.
struct Unit {
  uint32_t cp = END;  // the code point, or for a byte of the HTML's own UTF-8 that byte
  size_t end = 0;
  std::array<char, 8> text;  // its UTF-8 bytes, `len` of them
  uint8_t len = 0;
};

bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
// Tab and line breaks are taken out of a URL wherever they stand.
bool url_drops(uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }
bool ascii_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool scheme_char(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
int base64_value(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Unit unit_of(uint32_t cp, size_t end) {
  Unit u;
  u.cp = cp;
  u.end = end;
  std::string s;
  utf8_append(s, static_cast<char32_t>(cp));
  u.len = static_cast<uint8_t>(s.size());
  for (size_t k = 0; k < s.size(); ++k) u.text[k] = s[k];
  return u;
}

// Reads the HTML character by character with what the web view undoes before a URL is taken:
// HTML character references (in attributes) and CSS escapes (in style sheets and attributes).
// Undoing both everywhere finds every address the web view could see, and a few it would not.
class UnitReader {
 public:
  explicit UnitReader(std::string_view html) : h_(html) {}

  Unit at(size_t i) {
    Unit u = markup_at(i);
    return u.cp == '\\' ? css_escape(u) : u;
  }

 private:
  Unit markup_at(size_t i) {
    Unit u;
    u.end = i;
    if (i >= h_.size()) return u;
    if (h_[i] == '&') {
      buf_.clear();
      if (size_t used = decode_char_ref(h_, i, buf_); used > 0 && buf_.size() <= u.text.size()) {
        char32_t cp = 0;
        size_t first = utf8_decode_at(buf_, 0, cp);
        u.cp = first == 0 ? 0xFFFD : first == buf_.size() ? static_cast<uint32_t>(cp) : SEVERAL;
        u.end = i + used;
        u.len = static_cast<uint8_t>(buf_.size());
        for (size_t k = 0; k < buf_.size(); ++k) u.text[k] = buf_[k];
        return u;
      }
    }
    u.cp = static_cast<unsigned char>(h_[i]);
    u.end = i + 1;
    u.text[0] = h_[i];
    u.len = 1;
    return u;
  }

  // A backslash and what follows: up to six hex digits and one blank, an escaped line break,
  // or one character taken as it is.
  Unit css_escape(const Unit& backslash) {
    Unit next = markup_at(backslash.end);
    if (next.cp == END) return backslash;
    if (is_hex(next.cp)) {
      uint32_t v = 0;
      size_t end = backslash.end;
      for (int digits = 0; digits < 6; ++digits) {
        Unit d = markup_at(end);
        if (!is_hex(d.cp)) break;
        v = v * 16 + hex_value(d.cp);
        end = d.end;
      }
      Unit blank = markup_at(end);
      if (blank.cp == '\r') {
        end = blank.end;
        if (Unit lf = markup_at(end); lf.cp == '\n') end = lf.end;
      } else if (ascii_space(blank.cp)) {
        end = blank.end;
      }
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      return unit_of(v, end);
    }
    if (next.cp == '\n' || next.cp == '\r' || next.cp == '\f') return unit_of('\n', next.end);  // a continued line
    return next;
  }

  std::string_view h_;
  std::string buf_;
};

// The one pass: finds each "data:" that can start an address, reads its head and the first bytes
// of its content, and keeps or drops it.
class DataPictureScan {
 public:
  DataPictureScan(std::string_view html, PictureBudget& budget) : h_(html), read_(html), budget_(budget) {}

  // The spans of the "data:" to be dropped, in order.
  std::vector<std::pair<size_t, size_t>> run() {
    while (pos_ < h_.size()) {
      if (matched_ == 0) skip_plain_text();
      if (pos_ >= h_.size()) break;
      Unit u = read_.at(pos_);
      size_t at = pos_;
      pos_ = u.end;
      if (feed(u, at)) candidate(start_, pos_);
    }
    return std::move(drops_);
  }

 private:
  // Bytes that cannot start "data:" are passed over without decoding; the last one is what a
  // "d" after them follows.
  void skip_plain_text() {
    size_t p = pos_;
    while (p < h_.size()) {
      char c = h_[p];
      if (c == 'd' || c == 'D' || c == '&' || c == '\\') break;
      ++p;
    }
    if (p > pos_) prev_ = static_cast<unsigned char>(h_[p - 1]);
    pos_ = p;
  }

  // Follows the characters for "data:" (any case) where a URL can start: not after a letter,
  // digit, "+", "-" or ".", which would make it part of a longer scheme. True at its ":".
  bool feed(const Unit& u, size_t at) {
    static constexpr char WORD[] = "data:";
    const uint32_t c = u.cp;
    if (url_drops(c)) {
      if (matched_ == 0) prev_ = c;
      return false;
    }
    if (matched_ > 0 && lower(c) == static_cast<uint32_t>(WORD[matched_])) {
      prev_ = c;
      if (++matched_ < 5) return false;
      matched_ = 0;
      return true;
    }
    matched_ = 0;
    if (lower(c) == 'd' && !scheme_char(prev_)) {
      matched_ = 1;
      start_ = at;
    }
    prev_ = c;
    return false;
  }

  void consume(const Unit& u) {
    feed(u, pos_);
    pos_ = u.end;
  }

  // A "%" and two hex digits at pos_: their byte, the three consumed. Else nothing is consumed.
  bool percent_byte(const Unit& percent, char& byte) {
    if (percent.cp != '%') return false;
    Unit hi = read_.at(percent.end);
    if (!is_hex(hi.cp)) return false;
    Unit lo = read_.at(hi.end);
    if (!is_hex(lo.cp)) return false;
    consume(percent);
    consume(hi);
    consume(lo);
    byte = static_cast<char>(hex_value(hi.cp) * 16 + hex_value(lo.cp));
    return true;
  }

  void candidate(size_t scheme_begin, size_t scheme_end) {
    // The head: the type and its parameters, up to the comma. A ":" or a bracket ends it unread,
    // so that a "data:" inside is found by the main loop.
    std::string head;
    bool comma = false;
    while (pos_ < h_.size()) {
      Unit u = read_.at(pos_);
      if (u.cp == ',') {
        consume(u);
        comma = true;
        break;
      }
      if (u.cp == ':' || u.cp == '<' || u.cp == '>' || u.cp == '(' || u.cp == ')' || head.size() >= HEAD_LIMIT) break;
      char byte;
      if (percent_byte(u, byte)) {
        if (!ascii_space(static_cast<unsigned char>(byte))) head += static_cast<char>(lower(static_cast<unsigned char>(byte)));
        continue;
      }
      consume(u);
      if (!ascii_space(u.cp)) head += u.cp < 0x80 ? static_cast<char>(lower(u.cp)) : '?';
    }
    const std::string type = head.substr(0, head.find(';'));
    const bool declared = type.rfind("image/", 0) == 0;
    if (!comma) {
      if (declared) drops_.emplace_back(scheme_begin, scheme_end);
      return;
    }
    const bool base64 = head.size() >= 7 && (head.compare(head.size() - 7, 7, ";base64") == 0 || head.find(";base64;") != std::string::npos);
    prefix_.clear();
    if (base64) read_base64();
    else read_percent_encoded();
    auto size = picture_size(prefix_);
    if (budget_.admit(type, size)) return;
    if (declared || size) drops_.emplace_back(scheme_begin, scheme_end);
  }

  // Base64 content: blanks left out, percent escapes undone; it ends at the first character of
  // no other kind ("=" included), or when the prefix is full.
  void read_base64() {
    uint32_t acc = 0;
    int bits = 0;
    auto take = [&](int v) {
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        prefix_ += static_cast<char>((acc >> bits) & 0xFF);
        acc &= (1u << bits) - 1;
      }
    };
    while (pos_ < h_.size() && prefix_.size() < DATA_PICTURE_PREFIX) {
      // Most of it is plain base64 that cannot start a "data:": taken as it stands.
      if (matched_ == 0) {
        const char raw = h_[pos_];
        const int v = base64_value(static_cast<unsigned char>(raw));
        if (v >= 0 && raw != 'd' && raw != 'D') {
          take(v);
          prev_ = static_cast<unsigned char>(raw);
          ++pos_;
          continue;
        }
      }
      Unit u = read_.at(pos_);
      uint32_t c = u.cp;
      char byte;
      if (percent_byte(u, byte)) {
        c = static_cast<unsigned char>(byte);
      } else {
        if (!ascii_space(c) && base64_value(c) < 0) return;
        consume(u);
      }
      if (ascii_space(c)) continue;
      int v = base64_value(c);
      if (v < 0) return;
      take(v);
    }
  }

  // Percent-encoded content: its bytes, escapes undone; it ends where an address ends in any of
  // the places one can stand (a quote, a bracket, a blank).
  void read_percent_encoded() {
    while (pos_ < h_.size() && prefix_.size() < DATA_PICTURE_PREFIX) {
      Unit u = read_.at(pos_);
      char byte;
      if (percent_byte(u, byte)) {
        prefix_ += byte;
        continue;
      }
      const uint32_t c = u.cp;
      if (c == ' ' || c == '\f' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')') return;
      consume(u);
      if (!url_drops(c)) prefix_.append(u.text.data(), u.len);
    }
  }

  std::string_view h_;
  UnitReader read_;
  PictureBudget& budget_;
  size_t pos_ = 0;
  uint32_t prev_ = ' ';
  int matched_ = 0;
  size_t start_ = 0;
  std::string prefix_;
  std::vector<std::pair<size_t, size_t>> drops_;
};

}  // namespace

void bound_data_pictures(std::string& html, PictureBudget& budget) {
  auto drops = DataPictureScan(html, budget).run();
  if (drops.empty()) return;
  const std::string_view dropped = DROPPED_PICTURE_ADDRESS;
  std::string out;
  out.reserve(html.size() + drops.size() * dropped.size());
  size_t from = 0;
  for (const auto& [begin, end] : drops) {
    out.append(html, from, begin - from);
    out += dropped;
    from = end;
  }
  out.append(html, from, std::string::npos);
  html = std::move(out);
}

}  // namespace vrel
