#include "mail/html_picture_addresses.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mail/html_text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool ascii_space(uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

MarkupUnit unit_of(uint32_t cp, size_t end) {
  MarkupUnit u;
  u.cp = cp;
  u.end = end;
  std::string s;
  utf8_append(s, static_cast<char32_t>(cp));
  u.len = static_cast<uint8_t>(s.size());
  for (size_t k = 0; k < s.size(); ++k) u.text[k] = s[k];
  return u;
}

}  // namespace

MarkupReader::MarkupReader(std::string_view html, MarkupDecoding decoding, size_t end)
    : h_(html.substr(0, end)), decoding_(decoding) {}

MarkupUnit MarkupReader::at(size_t i) {
  MarkupUnit u = markup_at(i);
  return decoding_.css_escapes && u.cp == '\\' ? css_escape(u) : u;
}

MarkupUnit MarkupReader::markup_at(size_t i) {
  MarkupUnit u;
  u.end = i;
  if (i >= h_.size()) return u;
  if (decoding_.references && h_[i] == '&') {
    buf_.clear();
    if (size_t used = decode_char_ref(h_, i, buf_); used > 0 && buf_.size() <= u.text.size()) {
      char32_t cp = 0;
      size_t first = utf8_decode_at(buf_, 0, cp);
      u.cp = first == 0 ? 0xFFFD : first == buf_.size() ? static_cast<uint32_t>(cp) : MARKUP_SEVERAL;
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

// A backslash and what follows: up to six hex digits and one blank, an escaped line break, or
// one character taken as it is.
MarkupUnit MarkupReader::css_escape(const MarkupUnit& backslash) {
  MarkupUnit next = markup_at(backslash.end);
  if (next.cp == MARKUP_END) return backslash;
  MarkupUnit out;
  if (is_hex(next.cp)) {
    uint32_t v = 0;
    size_t end = backslash.end;
    for (int digits = 0; digits < 6; ++digits) {
      MarkupUnit d = markup_at(end);
      if (!is_hex(d.cp)) break;
      v = v * 16 + hex_value(d.cp);
      end = d.end;
    }
    MarkupUnit blank = markup_at(end);
    if (blank.cp == '\r') {
      end = blank.end;
      if (MarkupUnit lf = markup_at(end); lf.cp == '\n') end = lf.end;
    } else if (ascii_space(blank.cp)) {
      end = blank.end;
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    out = unit_of(v, end);
  } else if (next.cp == '\n' || next.cp == '\r' || next.cp == '\f') {
    out = unit_of('\n', next.end);  // a continued line
  } else {
    out = next;
  }
  out.escaped = true;
  return out;
}

namespace {

constexpr MarkupDecoding ATTRIBUTE{true, false};
constexpr MarkupDecoding STYLE_ATTRIBUTE{true, true};
constexpr MarkupDecoding STYLE_SHEET{false, true};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name == n) return true;
  return false;
}

// Elements whose content HTML reads as text up to their end tag, never as markup. The mail's
// HTML is read by a parser without scripts, so noscript is markup.
bool raw_text(std::string_view tag) {
  return one_of(tag, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
}

// Start tags that end SVG or MathML content and are read as HTML again.
bool leaves_foreign(std::string_view tag) {
  return one_of(tag, {"b",   "big",    "blockquote", "body", "br",      "center", "code", "dd",    "div",  "dl",   "dt",
                      "em",  "embed",  "h1",         "h2",   "h3",      "h4",     "h5",   "h6",    "head", "hr",   "i",
                      "img", "li",     "listing",    "menu", "meta",    "nobr",   "ol",   "p",     "pre",  "ruby", "s",
                      "small", "span", "strong",     "strike", "sub",   "sup",    "table", "tt",   "u",    "ul",   "var"});
}

// SVG and MathML elements whose content is HTML again.
bool html_inside_foreign(std::string_view tag) {
  return one_of(tag, {"foreignobject", "desc", "title", "annotation-xml", "mi", "mo", "mn", "ms", "mtext"});
}

// Attributes whose whole value is one picture's address.
bool picture_attribute(std::string_view tag, std::string_view name) {
  if (one_of(name, {"src", "poster", "background"})) return true;
  return (name == "href" || name == "xlink:href") && one_of(tag, {"image", "feimage", "use"});
}

// Attributes read as CSS: the style, and SVG's presentation attributes that take a url().
bool css_attribute(std::string_view name) {
  return one_of(name, {"style", "fill", "stroke", "mask", "filter", "clip-path", "cursor", "marker-start", "marker-mid",
                       "marker-end"});
}

// Functions whose quoted strings are picture addresses, as url("...") is.
bool picture_function(std::string_view name) {
  return one_of(name, {"url", "src", "image", "image-set", "-webkit-image-set"});
}

// Declarations whose strings var() can carry into a picture function: custom properties, and
// the value @property gives one that is not set.
bool carries_strings(std::string_view name) { return name.starts_with("--") || name == "initial-value"; }

class Scan {
 public:
  Scan(std::string_view html, const std::function<void(const PictureAddress&)>& found) : h_(html), found_(found) {}

  void run() {
    while (p_ < h_.size()) {
      size_t lt = h_.find('<', p_);
      if (lt == std::string_view::npos) lt = h_.size();
      if (lt > p_ && in_foreign_style_) css(p_, lt, STYLE_ATTRIBUTE);  // SVG's style text: references read
      p_ = lt;
      if (p_ < h_.size()) markup();
    }
  }

 private:
  struct Open {
    std::string tag;
    bool foreign;  // SVG or MathML; false for HTML inside them
  };

  bool in_foreign() const { return !open_.empty() && open_.back().foreign; }

  void report(size_t begin, size_t end, MarkupDecoding d, bool data_only = false) {
    if (begin < end) found_(PictureAddress{begin, end, d, svg_depth_ > 0 || own_svg_, data_only});
  }

  void push(const std::string& tag, bool foreign) {
    if (tag == "svg") ++svg_depth_;
    open_.push_back({tag, foreign});
  }
  void pop() {
    if (open_.back().tag == "svg") --svg_depth_;
    open_.pop_back();
  }

  size_t find_or_end(std::string_view what, size_t from) const {
    size_t at = h_.find(what, from);
    return at == std::string_view::npos ? h_.size() : at;
  }

  // At a "<": a comment, a tag, or a "<" of text.
  void markup() {
    const size_t lt = p_;
    const std::string_view rest = h_.substr(lt);
    if (rest.starts_with("<!--")) return comment(lt + 4);
    if (rest.starts_with("<![CDATA[") && in_foreign()) {
      const size_t close = find_or_end("]]>", lt + 9);
      if (in_foreign_style_) css(lt + 9, close, STYLE_SHEET);
      p_ = std::min(h_.size(), close + 3);
      return;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      p_ = std::min(h_.size(), find_or_end(">", lt + 2) + 1);  // a doctype or bogus comment
      return;
    }
    if (rest.starts_with("</")) {
      if (rest.size() > 2 && ascii_letter(rest[2])) return end_tag(lt + 2);
      if (rest.size() > 2 && rest[2] == '>') {
        p_ = lt + 3;
        return;
      }
      if (rest.size() > 2) {
        p_ = std::min(h_.size(), find_or_end(">", lt + 2) + 1);
        return;
      }
    }
    if (rest.size() > 1 && ascii_letter(rest[1])) return start_tag(lt + 1);
    p_ = lt + 1;
  }

  // After "<!--": it ends at "-->" or "--!>"; "<!-->" and "<!--->" end at once.
  void comment(size_t from) {
    if (h_.substr(from).starts_with(">")) {
      p_ = from + 1;
      return;
    }
    if (h_.substr(from).starts_with("->")) {
      p_ = from + 2;
      return;
    }
    for (size_t q = h_.find("--", from); q != std::string_view::npos; q = h_.find("--", q + 1)) {
      if (q + 2 < h_.size() && h_[q + 2] == '>') {
        p_ = q + 3;
        return;
      }
      if (q + 3 < h_.size() && h_[q + 2] == '!' && h_[q + 3] == '>') {
        p_ = q + 4;
        return;
      }
    }
    p_ = h_.size();
  }

  // A tag's name from `from`, lower case; long names are cut (none that matters is long).
  size_t tag_name(size_t from, std::string& name) const {
    name.clear();
    size_t i = from;
    while (i < h_.size() && !ascii_space(static_cast<unsigned char>(h_[i])) && h_[i] != '/' && h_[i] != '>') {
      if (name.size() < 32) name += h_[i] == '\0' ? '?' : lower(h_[i]);
      ++i;
    }
    return i;
  }

  // The attributes from `from` to the tag's ">": each with a value handed to `value`.
  // Answers whether the tag closed itself ("/>").
  template <typename Value>
  bool attributes(size_t from, Value&& value) {
    size_t i = from;
    bool self_closing = false;
    std::string name;
    while (i < h_.size()) {
      const char c = h_[i];
      if (ascii_space(static_cast<unsigned char>(c)) || c == '/') {
        self_closing = c == '/';
        ++i;
        continue;
      }
      if (c == '>') {
        p_ = i + 1;
        return self_closing;
      }
      self_closing = false;
      name.clear();
      size_t n = i;
      do {
        if (name.size() < 32) name += lower(h_[n]);
        ++n;
      } while (n < h_.size() && !ascii_space(static_cast<unsigned char>(h_[n])) && h_[n] != '/' && h_[n] != '>' && h_[n] != '=');
      i = n;
      while (i < h_.size() && ascii_space(static_cast<unsigned char>(h_[i]))) ++i;
      if (i >= h_.size() || h_[i] != '=') continue;
      ++i;
      while (i < h_.size() && ascii_space(static_cast<unsigned char>(h_[i]))) ++i;
      if (i < h_.size() && (h_[i] == '"' || h_[i] == '\'')) {
        const size_t begin = i + 1;
        const size_t close = find_or_end(std::string_view(&h_[i], 1), begin);
        value(name, begin, close);
        i = std::min(h_.size(), close + 1);
      } else {
        const size_t begin = i;
        while (i < h_.size() && !ascii_space(static_cast<unsigned char>(h_[i])) && h_[i] != '>') ++i;
        value(name, begin, i);
      }
    }
    // A tag cut off by the end of the HTML: its addresses count all the same, as the HTML may
    // yet be set into a page with more after it.
    p_ = h_.size();
    return self_closing;
  }

  void start_tag(size_t from) {
    std::string tag;
    size_t i = tag_name(from, tag);
    bool font_breaks_out = false;
    struct Value {
      std::string name;
      size_t begin, end;
    };
    std::vector<Value> values;
    const bool self_closing = attributes(i, [&](const std::string& name, size_t begin, size_t end) {
      if (tag == "font" && one_of(name, {"color", "face", "size"})) font_breaks_out = true;
      if (name == "srcset" || picture_attribute(tag, name) || css_attribute(name)) values.push_back({name, begin, end});
    });
    if (in_foreign() && (leaves_foreign(tag) || font_breaks_out)) {
      while (in_foreign()) pop();
      in_foreign_style_ = false;
    }
    // The attributes belong where the element stands: out of SVG when it ended it.
    own_svg_ = tag == "svg";
    for (const auto& v : values) {
      if (v.name == "srcset") srcset(v.begin, v.end);
      else if (picture_attribute(tag, v.name)) report(v.begin, v.end, ATTRIBUTE);
      else css(v.begin, v.end, STYLE_ATTRIBUTE);
    }
    own_svg_ = false;
    if (in_foreign()) {
      if (self_closing) return;
      if (tag == "style") in_foreign_style_ = true;
      else if (tag == "svg" || tag == "math") push(tag, true);
      else if (html_inside_foreign(tag)) push(tag, false);
      return;
    }
    if (tag == "svg" || tag == "math") {
      if (!self_closing) push(tag, true);
      return;
    }
    if (tag == "plaintext") {
      p_ = h_.size();
      return;
    }
    if (raw_text(tag)) {
      const size_t end = raw_text_end(tag);
      if (tag == "style") css(p_, end, STYLE_SHEET);
      p_ = end;
    }
  }

  void end_tag(size_t from) {
    std::string tag;
    size_t i = tag_name(from, tag);
    attributes(i, [](const std::string&, size_t, size_t) {});
    if (tag == "style") in_foreign_style_ = false;
    if (in_foreign() && (tag == "br" || tag == "p")) {
      while (in_foreign()) pop();
      return;
    }
    if (!open_.empty() && open_.back().tag == tag) pop();
  }

  // Where raw text started at p_ ends: at "</" and its element's name, then a blank, "/" or ">".
  size_t raw_text_end(std::string_view tag) const {
    for (size_t q = h_.find("</", p_); q != std::string_view::npos; q = h_.find("</", q + 2)) {
      size_t k = 0;
      while (k < tag.size() && q + 2 + k < h_.size() && lower(h_[q + 2 + k]) == tag[k]) ++k;
      if (k < tag.size()) continue;
      const size_t after = q + 2 + k;
      if (after >= h_.size() || ascii_space(static_cast<unsigned char>(h_[after])) || h_[after] == '/' || h_[after] == '>')
        return q;
    }
    return h_.size();
  }

  // A srcset: candidates split at commas; each one's address runs to a blank, less the commas
  // that end it; its descriptors run to a comma outside brackets.
  void srcset(size_t begin, size_t end) {
    MarkupReader r(h_, ATTRIBUTE, end);
    size_t i = begin;
    for (;;) {
      MarkupUnit u = r.at(i);
      while (u.cp != MARKUP_END && (ascii_space(u.cp) || u.cp == ',')) {
        i = u.end;
        u = r.at(i);
      }
      if (u.cp == MARKUP_END) return;
      const size_t url_begin = i;
      size_t url_end = i;
      while (u.cp != MARKUP_END && !ascii_space(u.cp)) {
        if (u.cp != ',') url_end = u.end;
        i = u.end;
        u = r.at(i);
      }
      report(url_begin, url_end, ATTRIBUTE);
      if (url_end != i) continue;  // ended by commas: no descriptors
      int depth = 0;
      while (u.cp != MARKUP_END && !(u.cp == ',' && depth == 0)) {
        if (u.cp == '(') ++depth;
        else if (u.cp == ')' && depth > 0) --depth;
        i = u.end;
        u = r.at(i);
      }
    }
  }

  // What a CSS string is where it stands: words, a picture's address when it begins with
  // "data:" (in a custom property's value: var() may take it anywhere, or to content: as words),
  // or a picture's address (inside a function that takes one).
  enum class Strings : uint8_t { words, data_addresses, addresses };

  // A bracket open in CSS: the character that closes it, and what a string in it is.
  struct Bracket {
    uint32_t close;
    Strings strings;
  };

  // Where CSS stands: its open brackets, and the custom property whose value is being read.
  struct CssPlace {
    std::vector<Bracket> open;
    size_t custom_at = SIZE_MAX;  // the brackets open where its value began, or none
    Strings strings() const {
      const Strings inner = open.empty() ? Strings::words : open.back().strings;
      return open.size() == custom_at ? std::max(inner, Strings::data_addresses) : inner;
    }
    void push(uint32_t close, bool picture_function) {
      open.push_back({close, picture_function ? Strings::addresses : strings()});
    }
    void close(uint32_t c) {
      if (open.empty() || open.back().close != c) return;  // a stray bracket is a token of its own
      open.pop_back();
      if (open.size() < custom_at) custom_at = SIZE_MAX;
    }
  };

  // A style sheet or a CSS value: the address of each url(), the strings of the functions that
  // take picture addresses and of custom properties' values. Comments and other strings are
  // passed over.
  void css(size_t begin, size_t end, MarkupDecoding decoding) {
    MarkupReader r(h_, decoding, end);
    MarkupReader plain(h_, MarkupDecoding{decoding.references, false}, end);  // comments know no escapes
    CssPlace place;
    std::string ident;
    bool named = false;  // after a custom property's name, before its colon
    size_t i = begin;
    for (MarkupUnit u = r.at(i); u.cp != MARKUP_END; u = r.at(i)) {
      const uint32_t c = u.cp;
      const bool delimiter = !u.escaped;
      if (delimiter && c == '/') {
        if (MarkupUnit star = plain.at(u.end); star.cp == '*') {
          i = star.end;
          for (MarkupUnit k = plain.at(i); k.cp != MARKUP_END; k = plain.at(i)) {
            i = k.end;
            if (k.cp == '*') {
              if (MarkupUnit slash = plain.at(i); slash.cp == '/') {
                i = slash.end;
                break;
              }
            }
          }
          named = named || carries_strings(ident);
          ident.clear();
          continue;
        }
      }
      if (delimiter && (c == '"' || c == '\'')) {
        i = string(r, u, place.strings(), decoding);
        ident.clear();
        named = false;
        continue;
      }
      if (!delimiter || c >= 0x80 || c == '-' || c == '_' || (c >= '0' && c <= '9') || ascii_letter(static_cast<char>(c))) {
        if (ident.size() < 32) ident += c < 0x80 ? lower(static_cast<char>(c)) : '?';
        named = false;
        i = u.end;
        continue;
      }
      i = u.end;
      if (ascii_space(c)) {
        named = named || carries_strings(ident);
      } else {
        if (c == ':' && (named || carries_strings(ident)) && place.custom_at == SIZE_MAX) place.custom_at = place.open.size();
        named = false;
      }
      if (c == '(') {
        if (ident == "url") i = url_function(r, i, place, decoding);
        else place.push(')', picture_function(ident));
      } else if (c == '[' || c == '{') {
        place.push(c == '[' ? ']' : '}', false);
      } else if (c == ')' || c == ']' || c == '}') {
        place.close(c);
      } else if (c == ';' && place.open.size() == place.custom_at) {
        place.custom_at = SIZE_MAX;
      }
      ident.clear();
    }
  }

  // A string from its quote: reported when it is a picture's address; answers where it ends.
  size_t string(MarkupReader& r, const MarkupUnit& quote, Strings strings, MarkupDecoding decoding) {
    const size_t begin = quote.end;
    size_t i = begin;
    for (MarkupUnit u = r.at(i); u.cp != MARKUP_END; u = r.at(i)) {
      if (!u.escaped && u.cp == quote.cp) break;
      if (!u.escaped && (u.cp == '\n' || u.cp == '\r' || u.cp == '\f')) break;  // a string cut by a line end
      i = u.end;
    }
    if (strings != Strings::words) report(begin, i, decoding, strings == Strings::data_addresses);
    const MarkupUnit close = r.at(i);
    return close.cp == quote.cp && !close.escaped ? close.end : i;
  }

  // After "url(": a quoted string is read as a function's argument; unquoted, the address runs
  // to the ")" less the blanks around it.
  size_t url_function(MarkupReader& r, size_t i, CssPlace& place, MarkupDecoding decoding) {
    MarkupUnit u = r.at(i);
    while (u.cp != MARKUP_END && !u.escaped && ascii_space(u.cp)) {
      i = u.end;
      u = r.at(i);
    }
    if (!u.escaped && (u.cp == '"' || u.cp == '\'')) {
      place.push(')', true);
      return i;
    }
    const size_t begin = i;
    size_t end = i;
    while (u.cp != MARKUP_END && (u.escaped || u.cp != ')')) {
      if (u.escaped || !ascii_space(u.cp)) end = u.end;
      i = u.end;
      u = r.at(i);
    }
    report(begin, end, decoding);
    return u.cp == MARKUP_END ? i : u.end;
  }

  std::string_view h_;
  const std::function<void(const PictureAddress&)>& found_;
  size_t p_ = 0;
  std::vector<Open> open_;  // the SVG and MathML elements open, and HTML inside them
  size_t svg_depth_ = 0;    // how many of them are <svg>
  bool own_svg_ = false;    // reading the attributes of an <svg> start tag
  bool in_foreign_style_ = false;
};

}  // namespace

void for_each_picture_address(std::string_view html, const std::function<void(const PictureAddress&)>& found) {
  Scan(html, found).run();
}

}  // namespace vrel
