// The fuzzer's check of the data: picture bound and of cid: inlining: whatever the HTML,
// bound_data_pictures changes nothing but the "data:" of picture addresses (to
// "about:invalid#"), and CidPictures replaces nothing but whole "cid:" picture addresses, so the
// words, links and every other attribute of a mail stay as written. Where a picture address is is found here by a
// tokenizer of its own, written apart from the one in src/mail: simpler and slower (it decodes
// each value whole before it looks at it), so the two have to agree, not share a fault.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mail/html_cid_pictures.h"
#include "mail/html_data_pictures.h"
#include "mail/html_text.h"
#include "util/utf8.h"

namespace html_rewrite_check {

// A character as the web view reads it, and the bytes of the HTML it was written with.
struct Ch {
  uint32_t c;
  size_t begin, end;
  bool escaped = false;  // a CSS escape
  std::string s;         // what it stands for, in UTF-8 (a byte of the HTML's own UTF-8 as it is)
};
using Text = std::vector<Ch>;

inline bool blank(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline char low(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// h[b, e) with character references undone when `refs`.
inline Text decode(std::string_view h, size_t b, size_t e, bool refs) {
  Text t;
  const std::string_view cut = h.substr(0, e);
  std::string buf;
  for (size_t i = b; i < e;) {
    buf.clear();
    size_t used = refs && h[i] == '&' ? vrel::decode_char_ref(cut, i, buf) : 0;
    if (used == 0 || buf.size() > 8) {
      t.push_back({static_cast<unsigned char>(h[i]), i, i + 1, false, std::string(1, h[i])});
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = vrel::utf8_decode_at(buf, 0, cp);
    t.push_back({n == buf.size() ? static_cast<uint32_t>(cp) : 0xFFFE, i, i + used, false, buf});
    i += used;
  }
  return t;
}

inline bool hex(uint32_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// CSS escapes undone on top.
inline Text css_escapes(const Text& in) {
  Text t;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].c != '\\' || i + 1 == in.size()) {
      t.push_back(in[i]);
      continue;
    }
    Ch ch = in[i + 1];
    ch.begin = in[i].begin;
    ch.escaped = true;
    size_t j = i + 1;
    if (hex(in[j].c)) {
      uint32_t v = 0;
      while (j < in.size() && j < i + 7 && hex(in[j].c)) v = v * 16 + ((in[j].c <= '9') ? in[j].c - '0' : (in[j].c | 0x20) - 'a' + 10), ++j;
      if (j < in.size() && in[j].c == '\r' && j + 1 < in.size() && in[j + 1].c == '\n') j += 2;
      else if (j < in.size() && blank(in[j].c)) ++j;
      ch.c = v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v;
      ch.s.clear();
      vrel::utf8_append(ch.s, static_cast<char32_t>(ch.c));
      ch.end = in[j - 1].end;
      i = j - 1;
    } else {
      if (ch.c == '\r' || ch.c == '\f') ch.c = '\n', ch.s = "\n";
      i = j;
    }
    t.push_back(ch);
  }
  return t;
}

// A "data:" of a picture address: where it ends, and whether it stands inside an inline SVG.
struct Scheme {
  size_t end;
  bool in_svg;
};

// A picture address that reads "cid:" and an id.
struct CidAddress {
  size_t begin, end;
  std::string id;
};

// Where each picture address of the HTML that begins with "data:" has its "data:" (by where it
// begins), and the "cid:" addresses a part may be inlined at.
class Finder {
 public:
  explicit Finder(std::string_view h) : h_(h) {}

  const std::vector<CidAddress>& cids() const { return cids_; }

  std::map<size_t, Scheme> run() {
    size_t i = 0;
    while (i < h_.size()) {
      size_t lt = h_.find('<', i);
      if (lt == std::string_view::npos) lt = h_.size();
      if (svg_style_) css(decode(h_, i, lt, true));
      i = lt;
      if (i < h_.size()) i = tag(i);
    }
    return found_;
  }

 private:
  bool foreign() const { return !open_.empty() && open_.back().second; }
  bool starts(size_t i, std::string_view s) const { return h_.substr(i, s.size()) == s; }
  size_t after(std::string_view s, size_t from) const {
    size_t k = h_.find(s, from);
    return k == std::string_view::npos ? h_.size() : k + s.size();
  }

  bool in_svg() const {
    if (own_svg_) return true;
    for (const auto& o : open_)
      if (o.first == "svg") return true;
    return false;
  }

  // t[b, e) is an address; a string only by a custom property's value when `data_only`.
  void address(const Text& t, size_t b, size_t e, bool data_only = false) {
    if (b < e && !data_only && !in_svg()) cid(t, b, e);
    while (b < e && t[b].c <= 0x20) ++b;
    const size_t start = b;
    for (char want : std::string_view("data:")) {
      while (b < e && (t[b].c == '\t' || t[b].c == '\n' || t[b].c == '\r')) ++b;
      if (b == e || (t[b].c | (letter(want) ? 0x20 : 0)) != static_cast<uint32_t>(want)) return;
      ++b;
    }
    found_[t[start].begin] = {t[b - 1].end, in_svg()};
  }

  void cid(const Text& t, size_t b, size_t e) {
    std::string text;
    for (size_t k = b; k < e; ++k)
      if (t[k].c != '\t' && t[k].c != '\n' && t[k].c != '\r') text += t[k].s;
    // Blanks and controls around it go; a character of several code points is none of them.
    size_t first = 0, last = text.size();
    for (size_t k = b; k < e && t[k].c <= 0x20; ++k)
      if (t[k].c != '\t' && t[k].c != '\n' && t[k].c != '\r') first += t[k].s.size();
    for (size_t k = e; k > b && t[k - 1].c <= 0x20; --k)
      if (t[k - 1].c != '\t' && t[k - 1].c != '\n' && t[k - 1].c != '\r') last -= t[k - 1].s.size();
    if (first >= last) return;
    text = text.substr(first, last - first);
    if (text.size() < 4 || low(text[0]) != 'c' || low(text[1]) != 'i' || low(text[2]) != 'd' || text[3] != ':') return;
    std::string id;
    for (size_t k = 4; k < text.size(); ++k) {
      if (text[k] == '%' && k + 2 < text.size() && hex(static_cast<unsigned char>(text[k + 1])) && hex(static_cast<unsigned char>(text[k + 2]))) {
        id += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        id += text[k];
      }
    }
    cids_.push_back({t[b].begin, t[e - 1].end, id});
  }

  size_t tag(size_t i) {
    if (starts(i, "<!--")) {
      if (starts(i + 4, ">")) return i + 5;
      if (starts(i + 4, "->")) return i + 6;
      for (size_t k = i + 4; k < h_.size(); ++k)
        if (starts(k, "-->")) return k + 3;
        else if (starts(k, "--!>")) return k + 4;
      return h_.size();
    }
    if (starts(i, "<![CDATA[") && foreign()) {
      size_t close = h_.find("]]>", i + 9);
      if (close == std::string_view::npos) close = h_.size();
      if (svg_style_) css(decode(h_, i + 9, close, false));
      return std::min(close + 3, h_.size());
    }
    if (starts(i, "<!") || starts(i, "<?")) return after(">", i);
    const bool end = starts(i, "</");
    size_t k = i + (end ? 2 : 1);
    if (k >= h_.size() || !letter(h_[k])) return end && k < h_.size() ? after(">", i) : i + 1;
    std::string name;
    while (k < h_.size() && !blank(static_cast<unsigned char>(h_[k])) && h_[k] != '/' && h_[k] != '>') name += low(h_[k++]);
    // The attributes: name, then "=" and a value.
    std::vector<std::pair<std::string, std::pair<size_t, size_t>>> attrs;
    bool self_closing = false;
    while (k < h_.size() && h_[k] != '>') {
      if (blank(static_cast<unsigned char>(h_[k])) || h_[k] == '/') {
        self_closing = h_[k++] == '/';
        continue;
      }
      self_closing = false;
      std::string an(1, low(h_[k++]));
      while (k < h_.size() && !blank(static_cast<unsigned char>(h_[k])) && h_[k] != '/' && h_[k] != '>' && h_[k] != '=') an += low(h_[k++]);
      size_t v = k;
      while (v < h_.size() && blank(static_cast<unsigned char>(h_[v]))) ++v;
      if (v == h_.size() || h_[v] != '=') {
        k = v;
        continue;
      }
      ++v;
      while (v < h_.size() && blank(static_cast<unsigned char>(h_[v]))) ++v;
      if (v < h_.size() && (h_[v] == '"' || h_[v] == '\'')) {
        size_t close = h_.find(h_[v], v + 1);
        if (close == std::string_view::npos) close = h_.size();
        attrs.push_back({an, {v + 1, close}});
        k = std::min(close + 1, h_.size());
      } else {
        size_t e = v;
        while (e < h_.size() && !blank(static_cast<unsigned char>(h_[e])) && h_[e] != '>') ++e;
        attrs.push_back({an, {v, e}});
        k = e;
      }
    }
    const size_t next = std::min(k + 1, h_.size());
    if (end) {
      if (name == "style") svg_style_ = false;
      if (foreign() && (name == "br" || name == "p"))
        while (foreign()) open_.pop_back();
      else if (!open_.empty() && open_.back().first == name) open_.pop_back();
      return next;
    }
    bool font_attr = false;
    for (const auto& [an, v] : attrs) font_attr |= an == "color" || an == "face" || an == "size";
    static const std::vector<std::string_view> breakout = {
        "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1", "h2", "h3",
        "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s",
        "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"};
    if (foreign() && (in(breakout, name) || (name == "font" && font_attr))) {
      while (foreign()) open_.pop_back();
      svg_style_ = false;
    }
    own_svg_ = name == "svg";
    for (const auto& [an, v] : attrs) {
      const bool image_href = (an == "href" || an == "xlink:href") && (name == "image" || name == "feimage" || name == "use");
      if (an == "src" || an == "poster" || an == "background" || image_href) {
        Text t = decode(h_, v.first, v.second, true);
        address(t, 0, t.size());
      } else if (an == "srcset") {
        srcset(decode(h_, v.first, v.second, true));
      } else if (is_css_attribute(an)) {
        css(decode(h_, v.first, v.second, true));
      }
    }
    own_svg_ = false;
    if (foreign()) {
      if (self_closing) return next;
      if (name == "style") svg_style_ = true;
      else if (name == "svg" || name == "math") open_.push_back({name, true});
      else if (in({"foreignobject", "desc", "title", "annotation-xml", "mi", "mo", "mn", "ms", "mtext"}, name))
        open_.push_back({name, false});
      return next;
    }
    if (name == "svg" || name == "math") {
      if (!self_closing) open_.push_back({name, true});
      return next;
    }
    if (name == "plaintext") return h_.size();
    if (in({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}, name)) {
      size_t e = next;
      for (;; ++e) {
        e = h_.find("</", e);
        if (e == std::string_view::npos) {
          e = h_.size();
          break;
        }
        std::string n;
        for (size_t q = e + 2; q < h_.size() && n.size() < name.size(); ++q) n += low(h_[q]);
        const size_t q = e + 2 + name.size();
        if (n == name && (q >= h_.size() || blank(static_cast<unsigned char>(h_[q])) || h_[q] == '/' || h_[q] == '>')) break;
      }
      if (name == "style") css(decode(h_, next, e, false));
      return e;
    }
    return next;
  }

  static bool in(const std::vector<std::string_view>& names, std::string_view n) {
    for (auto x : names)
      if (x == n) return true;
    return false;
  }
  static bool is_css_attribute(std::string_view n) {
    return in({"style", "fill", "stroke", "mask", "filter", "clip-path", "cursor", "marker-start", "marker-mid", "marker-end"}, n);
  }

  void srcset(const Text& t) {
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && (blank(t[i].c) || t[i].c == ',')) ++i;
      size_t b = i;
      while (i < t.size() && !blank(t[i].c)) ++i;
      size_t e = i;
      while (e > b && t[e - 1].c == ',') --e;
      address(t, b, e);
      if (e != i) continue;
      for (int depth = 0; i < t.size() && !(t[i].c == ',' && depth == 0); ++i)
        depth += t[i].c == '(' ? 1 : (t[i].c == ')' && depth > 0 ? -1 : 0);
    }
  }

  // CSS from its text with references undone (where they apply); escapes are undone here.
  // What a string is: 0 words, 1 an address when it begins with "data:" (a custom property's
  // value), 2 an address (inside a function that takes pictures, at any depth).
  void css(const Text& plain) {
    const Text t = css_escapes(plain);
    std::vector<std::pair<uint32_t, int>> open;  // each open bracket's closing character and its strings
    size_t custom = SIZE_MAX;                     // how many brackets were open where a custom value began
    auto strings = [&] {
      int k = open.empty() ? 0 : open.back().second;
      return open.size() == custom && k < 1 ? 1 : k;
    };
    auto custom_name = [](const std::string& w) { return w.rfind("--", 0) == 0 || w == "initial-value"; };
    bool before_colon = false;
    std::string word;
    for (size_t i = 0; i < t.size(); ++i) {
      const Ch& ch = t[i];
      if (!ch.escaped && ch.c == '/' && i + 1 < t.size() && t[i + 1].c == '*' && !t[i + 1].escaped) {
        // A comment knows no escapes: it ends at the first "*/" of the text before they are undone.
        size_t p = static_cast<size_t>(std::lower_bound(plain.begin(), plain.end(), t[i + 1].end,
                                                        [](const Ch& a, size_t at) { return a.begin < at; }) -
                                       plain.begin());
        size_t close_end = SIZE_MAX;
        for (; p < plain.size(); ++p)
          if (plain[p].c == '*' && p + 1 < plain.size() && plain[p + 1].c == '/') {
            close_end = plain[p + 1].end;
            break;
          }
        size_t k = i + 2;
        while (k < t.size() && t[k].begin < close_end) ++k;
        i = k - 1;
        if (custom_name(word)) before_colon = true;
        word.clear();
        continue;
      }
      if (!ch.escaped && (ch.c == '"' || ch.c == '\'')) {
        size_t k = i + 1;
        while (k < t.size() && (t[k].escaped || (t[k].c != ch.c && t[k].c != '\n' && t[k].c != '\r' && t[k].c != '\f'))) ++k;
        if (strings() > 0 && k > i + 1) address(t, i + 1, k, strings() == 1);
        i = k < t.size() && t[k].c == ch.c ? k : k - 1;
        word.clear();
        before_colon = false;
        continue;
      }
      const uint32_t c = ch.c;
      if (ch.escaped || c >= 0x80 || c == '-' || c == '_' || (c >= '0' && c <= '9') || letter(static_cast<char>(c))) {
        if (word.size() < 32) word += c < 0x80 ? low(static_cast<char>(c)) : '?';
        before_colon = false;
        continue;
      }
      if (blank(c)) {
        if (custom_name(word)) before_colon = true;
      } else {
        if (c == ':' && (before_colon || custom_name(word)) && custom == SIZE_MAX) custom = open.size();
        before_colon = false;
      }
      if (c == '(' && word == "url") {
        size_t k = i + 1;
        while (k < t.size() && !t[k].escaped && blank(t[k].c)) ++k;
        if (k < t.size() && !t[k].escaped && (t[k].c == '"' || t[k].c == '\'')) {
          open.push_back({')', 2});
        } else {
          size_t e = k;
          while (e < t.size() && (t[e].escaped || t[e].c != ')')) ++e;
          size_t last = e;
          while (last > k && !t[last - 1].escaped && blank(t[last - 1].c)) --last;
          if (last > k) address(t, k, last);
          i = e;
        }
      } else if (c == '(') {
        const bool pictures = word == "src" || word == "image" || word == "image-set" || word == "-webkit-image-set";
        open.push_back({')', pictures ? 2 : strings()});
      } else if (c == '[' || c == '{') {
        open.push_back({c == '[' ? ']' : '}', strings()});
      } else if ((c == ')' || c == ']' || c == '}') && !open.empty() && open.back().first == c) {
        open.pop_back();
        if (open.size() < custom) custom = SIZE_MAX;
      } else if (c == ';' && open.size() == custom) {
        custom = SIZE_MAX;
      }
      word.clear();
    }
  }

  std::string_view h_;
  std::vector<std::pair<std::string, bool>> open_;  // SVG or MathML (true) and HTML inside them
  bool svg_style_ = false;
  bool own_svg_ = false;
  std::map<size_t, Scheme> found_;
  std::vector<CidAddress> cids_;
};

inline void fail(const char* what) {
  std::fprintf(stderr, "render_fuzz: bound_data_pictures %s\n", what);
  std::abort();
}

// Runs the bound on `html` and requires that each change is a picture address's "data:" made
// "about:invalid#", everything else byte for byte as it was.
// Inside an inline SVG every data: picture address is dropped, whatever it holds.
inline void require_only_picture_addresses_change(std::string_view html) {
  std::string out(html);
  vrel::PictureBudget budget;
  vrel::bound_data_pictures(out, budget);
  const auto schemes = Finder(html).run();
  size_t in_svg = 0, dropped_in_svg = 0;
  for (const auto& [at, scheme] : schemes) in_svg += scheme.in_svg ? 1 : 0;
  const std::string_view dropped = vrel::DROPPED_PICTURE_ADDRESS;
  size_t i = 0, j = 0;
  while (i < html.size() && j < out.size()) {
    if (html[i] == out[j]) {
      ++i, ++j;
      continue;
    }
    auto at = schemes.find(i);
    if (at == schemes.end()) fail("changed what is no picture address");
    if (out.compare(j, dropped.size(), dropped) != 0) fail("wrote something else than the dropped address");
    dropped_in_svg += at->second.in_svg ? 1 : 0;
    i = at->second.end;
    j += dropped.size();
  }
  if (html.substr(i) != std::string_view(out).substr(j)) fail("changed the end of the HTML");
  if (dropped_in_svg != in_svg) fail("left a data: picture inside an inline SVG");
}

// The places of a "cid:" picture take that part's picture in place of their address, and
// nothing else changes: offered every id the addresses name and every one the text shows after
// a "cid:", CidPictures must give the HTML with exactly the addresses found here replaced.
inline void require_cid_pictures_only_at_their_addresses(std::string_view html) {
  Finder finder(html);
  finder.run();
  auto found = finder.cids();
  std::sort(found.begin(), found.end(), [](const CidAddress& a, const CidAddress& b) { return a.begin < b.begin; });
  std::vector<std::string> ids;
  for (const auto& c : found) ids.push_back(c.id);
  for (size_t at = html.find("cid:"); at != std::string_view::npos && ids.size() < 256; at = html.find("cid:", at + 4)) {
    size_t e = at + 4;
    while (e < html.size() && std::string_view(" \t\r\n\"'<>(),").find(html[e]) == std::string_view::npos) ++e;
    ids.emplace_back(html.substr(at + 4, e - at - 4));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, std::string> pictures;
  vrel::CidPictures places(html);
  for (const auto& id : ids) {
    pictures[id] = "data:image/png;base64,UE" + std::to_string(pictures.size()) + "=";
    places.take(id, places.places(id).size(), pictures[id]);
  }
  std::string expected;
  size_t from = 0;
  for (const auto& c : found) {
    if (c.begin < from) fail("found cid: addresses that overlap");
    expected.append(html, from, c.begin - from);
    expected += pictures[c.id];
    from = c.end;
  }
  expected.append(html, from, std::string_view::npos);
  const std::string out = places.any_taken() ? places.write(html) : std::string(html);
  if (out != expected) fail("inlined a cid: picture elsewhere than at a whole cid: picture address");
}

}  // namespace html_rewrite_check
