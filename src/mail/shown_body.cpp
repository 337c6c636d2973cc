#include "mail/shown_body.h"

#include <cstdint>
#include <random>

#include "util/text.h"

namespace vrel {

std::string join_body_texts(const std::vector<std::string>& texts, bool crlf) {
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) {
      // The blank line ends as the text before it does; after a text without a last line end,
      // as the message does.
      const bool ended = out.back() == '\n';
      const std::string_view eol = ended ? (out.size() > 1 && out[out.size() - 2] == '\r' ? "\r\n" : "\n")
                                         : (crlf ? "\r\n" : "\n");
      if (!ended) out += eol;
      out += eol;
    }
    out += t;
  }
  return out;
}

namespace {

// The length of the UTF-8 sequence at `at` when it is a character that ends a web address in a
// plain text, as the page's own reading of plain text ends one: white space (as JavaScript's \s
// knows it) and < > " ' ) ]; else 0.
size_t address_end_at(std::string_view s, size_t at) {
  const auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = u(at);
  if (c < 0x80) return std::string_view(" \t\n\v\f\r<>\"')]").find(static_cast<char>(c)) != std::string_view::npos ? 1 : 0;
  if (c == 0xC2 && at + 1 < s.size() && u(at + 1) == 0xA0) return 2;  // U+00A0
  if (c == 0xE1 && at + 2 < s.size() && u(at + 1) == 0x9A && u(at + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at + 2 < s.size()) {
    const unsigned char b = u(at + 1), d = u(at + 2);
    if (b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (b == 0x81 && d == 0x9F) return 3;                                            // U+205F
  }
  if (c == 0xE3 && at + 2 < s.size() && u(at + 1) == 0x80 && u(at + 2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && at + 2 < s.size() && u(at + 1) == 0xBB && u(at + 2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Where the web address that begins at `at` ("http://" or "https://") ends: the characters up to
// the first that ends an address, without the punctuation that closes a sentence after it; `at`
// when nothing is left after the scheme.
size_t address_end(std::string_view s, size_t at, size_t scheme) {
  size_t end = at + scheme;
  while (end < s.size() && address_end_at(s, end) == 0) ++end;
  while (end > at + scheme && std::string_view(".,;:!?").find(s[end - 1]) != std::string_view::npos) --end;
  return end > at + scheme ? end : at;
}

}  // namespace

std::string plain_text_as_html(std::string_view text) {
  std::string out = "<div style=\"white-space: pre-wrap\">";
  out.reserve(out.size() + text.size() + text.size() / 8 + 6);
  // Its web addresses are links, as in a mail of plain text only.
  size_t from = 0;
  for (size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at + 1)) {
    if (at < from) continue;
    const std::string_view rest = text.substr(at);
    const size_t scheme = rest.rfind("https://", 0) == 0 ? 8 : rest.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0) continue;
    const size_t end = address_end(text, at, scheme);
    if (end == at) continue;
    append_html_escaped(out, text.substr(from, at - from));
    out += "<a href=\"";
    append_html_escaped(out, text.substr(at, end - at));
    out += "\">";
    append_html_escaped(out, text.substr(at, end - at));
    out += "</a>";
    from = end;
  }
  append_html_escaped(out, text.substr(from));
  out += "</div>";
  return out;
}

std::string unused_name(std::span<const std::string> pieces) {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device device;
  std::string name;
  auto held = [&] {
    for (const std::string& piece : pieces)
      if (piece.find(name) != std::string::npos) return true;
    return false;
  };
  // 128 random bits: a name a piece holds is drawn again, which never happens in practice.
  do {
    name = "vrel-";
    for (int i = 0; i < 4; ++i) {
      uint32_t v = device();
      for (int k = 0; k < 8; ++k, v >>= 4) name += hex[v & 15];
    }
  } while (held());
  return name;
}

std::string join_html_pieces(std::vector<std::string>&& pieces) {
  if (pieces.empty()) return {};
  if (pieces.size() == 1 && pieces.front().rfind(HTML_PIECES_START, 0) != 0) return std::move(pieces.front());
  const std::string name = unused_name(pieces);
  const std::string start = std::string(HTML_PIECES_START) + name + "-->";
  const std::string mark = std::string(HTML_PIECE_MARK) + name + "-->";
  size_t length = start.size();
  for (const std::string& piece : pieces) length += piece.size() + mark.size();
  std::string out;
  out.reserve(length);
  out += start;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) out += mark;
    out += pieces[k];
  }
  return out;
}

namespace {
constexpr std::string_view kPlaceStart = "<img src=\"cid:";
constexpr std::string_view kPlaceEnd = "\">";
}  // namespace

std::string PicturePlaces::id(size_t n) const { return name_ + "-" + std::to_string(n); }

std::string PicturePlaces::piece(size_t n) const {
  std::string t(kPlaceStart);
  t += id(n);
  t += kPlaceEnd;
  return t;
}

bool PicturePlaces::left(std::string_view piece) const {
  return piece.size() > kPlaceStart.size() + name_.size() && piece.substr(0, kPlaceStart.size()) == kPlaceStart &&
         piece.substr(kPlaceStart.size(), name_.size()) == name_;
}

}  // namespace vrel
