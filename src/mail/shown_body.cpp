#include "mail/shown_body.h"

#include <cstdint>
#include <random>

namespace vrel {

std::string join_body_texts(const std::vector<std::string>& texts, bool crlf) {
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string out;
  for (const std::string& t : texts) {
    if (t.empty()) continue;
    if (!out.empty()) {
      if (out.back() != '\n') out += eol;
      out += eol;
    }
    out += t;
  }
  return out;
}

std::string plain_text_as_html(std::string_view text) {
  std::string out = "<div style=\"white-space: pre-wrap\">";
  out.reserve(out.size() + text.size() + text.size() / 8 + 6);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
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
