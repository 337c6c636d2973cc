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

namespace {

constexpr std::string_view kTagStart = "<img src=\"cid:";
constexpr std::string_view kTagEnd = "\">";

std::string random_name() {
  std::random_device device;
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = "vrel-";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = device();
    for (int k = 0; k < 8; ++k, v >>= 4) name += hex[v & 15];
  }
  return name;
}

}  // namespace

PicturePlaces::PicturePlaces(const std::vector<std::string_view>& texts) {
  // 128 random bits: a name the mail holds is drawn again, which never happens in practice.
  auto held = [&] {
    for (std::string_view t : texts)
      if (t.find(name_) != std::string_view::npos) return true;
    return false;
  };
  do name_ = random_name();
  while (held());
}

std::string PicturePlaces::id(size_t n) const { return name_ + "-" + std::to_string(n); }

std::string PicturePlaces::tag(size_t n) const {
  std::string t(kTagStart);
  t += id(n);
  t += kTagEnd;
  return t;
}

std::string PicturePlaces::without_left_places(std::string html) const {
  std::string start(kTagStart);
  start += name_;
  start += '-';
  std::string out;
  size_t from = 0;
  for (size_t at = html.find(start); at != std::string::npos; at = html.find(start, from)) {
    const size_t end = html.find(kTagEnd, at + start.size());
    if (end == std::string::npos) break;
    out.append(html, from, at - from);
    from = end + kTagEnd.size();
  }
  if (from == 0) return html;
  out.append(html, from, std::string::npos);
  return out;
}

}  // namespace vrel
