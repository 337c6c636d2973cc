#include "mail/html_data_pictures.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/html_picture_addresses.h"
#include "mail/picture_size.h"

namespace vrel {

namespace {

constexpr uint32_t END = MARKUP_END;

// A data: head ("image/png;base64") longer than this is no picture's; its "data:" is dropped
// when it starts like one.
constexpr size_t HEAD_LIMIT = 256;

uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
// Tab and line breaks are taken out of a URL wherever they stand.
bool url_drops(uint32_t c) { return c == '\t' || c == '\n' || c == '\r'; }
bool ascii_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
int base64_value(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One picture address that begins with "data:": reads its head and the first bytes of its
// content, as the web view decodes them, and keeps or drops it.
class DataPicture {
 public:
  DataPicture(std::string_view html, const PictureAddress& a, PictureBudget& budget)
      : h_(html), end_(a.end), read_(html, a.decoding, a.end), pos_(a.begin), in_svg_(a.in_svg), budget_(budget) {}

  // The span of its "data:" when it is to be dropped.
  std::optional<std::pair<size_t, size_t>> drop() {
    // The URL parser takes off leading blanks and controls, and tabs and line breaks anywhere.
    MarkupUnit u = read_.at(pos_);
    while (u.cp != END && u.cp <= 0x20) {
      pos_ = u.end;
      u = read_.at(pos_);
    }
    const size_t scheme_begin = pos_;
    static constexpr char WORD[] = "data:";
    for (int matched = 0; matched < 5;) {
      u = read_.at(pos_);
      if (u.cp == END) return std::nullopt;
      pos_ = u.end;
      if (url_drops(u.cp)) continue;
      if (lower(u.cp) != static_cast<uint32_t>(WORD[matched])) return std::nullopt;
      ++matched;
    }
    const size_t scheme_end = pos_;
    if (!in_svg_ && keep()) return std::nullopt;
    return std::pair{scheme_begin, scheme_end};
  }

 private:
  // A "%" and two hex digits at pos_: their byte, the three consumed. Else nothing is consumed.
  bool percent_byte(const MarkupUnit& percent, char& byte) {
    if (percent.cp != '%') return false;
    MarkupUnit hi = read_.at(percent.end);
    if (!is_hex(hi.cp)) return false;
    MarkupUnit lo = read_.at(hi.end);
    if (!is_hex(lo.cp)) return false;
    pos_ = lo.end;
    byte = static_cast<char>(hex_value(hi.cp) * 16 + hex_value(lo.cp));
    return true;
  }

  bool keep() {
    // The head: the type and its parameters, up to the comma.
    std::string head;
    bool comma = false;
    while (head.size() < HEAD_LIMIT) {
      MarkupUnit u = read_.at(pos_);
      if (u.cp == END) break;
      if (u.cp == ',') {
        pos_ = u.end;
        comma = true;
        break;
      }
      char byte;
      if (percent_byte(u, byte)) {
        if (!ascii_space(static_cast<unsigned char>(byte))) head += static_cast<char>(lower(static_cast<unsigned char>(byte)));
        continue;
      }
      pos_ = u.end;
      if (!ascii_space(u.cp)) head += u.cp < 0x80 ? static_cast<char>(lower(u.cp)) : '?';
    }
    const std::string type = head.substr(0, head.find(';'));
    const bool declared = type.rfind("image/", 0) == 0;
    if (!comma) return !declared;
    const bool base64 = head.size() >= 7 && (head.compare(head.size() - 7, 7, ";base64") == 0 || head.find(";base64;") != std::string::npos);
    if (base64) read_base64();
    else read_percent_encoded();
    auto size = picture_size(prefix_);
    if (budget_.admit(type, size)) return true;
    return !(declared || size);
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
    while (pos_ < end_ && prefix_.size() < DATA_PICTURE_PREFIX) {
      // Most of it is plain base64, which no decoding changes: taken as it stands.
      if (const int v = base64_value(static_cast<unsigned char>(h_[pos_])); v >= 0) {
        take(v);
        ++pos_;
        continue;
      }
      MarkupUnit u = read_.at(pos_);
      uint32_t c = u.cp;
      char byte;
      if (percent_byte(u, byte)) {
        c = static_cast<unsigned char>(byte);
      } else {
        if (!ascii_space(c) && base64_value(c) < 0) return;
        pos_ = u.end;
      }
      if (ascii_space(c)) continue;
      int v = base64_value(c);
      if (v < 0) return;
      take(v);
    }
  }

  // Percent-encoded content: its bytes, escapes undone, to the end of the address.
  void read_percent_encoded() {
    while (pos_ < end_ && prefix_.size() < DATA_PICTURE_PREFIX) {
      MarkupUnit u = read_.at(pos_);
      char byte;
      if (percent_byte(u, byte)) {
        prefix_ += byte;
        continue;
      }
      pos_ = u.end;
      if (!url_drops(u.cp)) prefix_.append(u.text.data(), u.len);
    }
  }

  std::string_view h_;
  size_t end_;
  MarkupReader read_;
  size_t pos_;
  bool in_svg_;  // drawn there as often as SVG repeats it: never kept
  PictureBudget& budget_;
  std::string prefix_;
};

}  // namespace

void bound_data_pictures(std::string& html, PictureBudget& budget) {
  std::vector<std::pair<size_t, size_t>> drops;
  for_each_picture_address(html, [&](const PictureAddress& a) {
    if (auto span = DataPicture(html, a, budget).drop()) drops.push_back(*span);
  });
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
