/*
 * Turns an HTML body into plain text in one forward scan. html_to_text cuts the input into runs of
 * text and markup; each run goes through flush_text, which has decode_char_ref resolve its
 * references and hands the pieces to a TextSink that settles blanks and line breaks. Tags reach
 * the output only as line breaks, and a few elements are dropped with their content. The scan
 * position and text_start must move together past each piece of markup, or it would come out as
 * text.
 */
#include "mail/html_text.h"

#include <algorithm>
#include <cstring>

#include "html_entities.inc"
#include "util/utf8.h"

namespace vrel {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Binary search, so TABLE must stay sorted by name in byte order; a semicolon counts as part of
// the name.
const html_entities::Entity* find_entity(std::string_view name) {
  const auto* begin = html_entities::TABLE;
  const auto* end = begin + html_entities::COUNT;
  const auto* it = std::lower_bound(begin, end, name, [](const html_entities::Entity& e, std::string_view n) {
    return std::string_view(e.name) < n;
  });
  if (it != end && std::string_view(it->name) == name) return it;
  return nullptr;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Builds the text: collapses white space and keeps line breaks clean.
class TextSink {
 public:
  void text(std::string_view s) {
    for (char c : s) {
      if (is_space(c)) {
        // A blank is only noted here and written before the next visible character, so a run
        // collapses to one and none is left at a line's start or at the end.
        pending_space_ = true;
      } else {
        if (pending_space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
        pending_space_ = false;
        out_ += c;
      }
    }
  }
  // Takes decoded references, whose own white space is kept: a decoded blank is not merged with
  // its neighbours here.
  void raw(std::string_view s) {
    if (pending_space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
    pending_space_ = false;
    out_ += s;
  }
  void line_break() {
    pending_space_ = false;
    out_ += '\n';
  }
  // Hands the buffer out by move, so it must be the last call on a sink.
  std::string finish() {
    while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' ')) out_.pop_back();
    return std::move(out_);
  }

 private:
  std::string out_;
  bool pending_space_ = false;
};

}  // namespace

size_t decode_char_ref(std::string_view h, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < h.size() && h[j] == '#') {
    ++j;
    bool hex = j < h.size() && (h[j] == 'x' || h[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint64_t v = 0;
    while (j < h.size() && (hex ? std::isxdigit(static_cast<unsigned char>(h[j])) : std::isdigit(static_cast<unsigned char>(h[j])))) {
      char c = h[j];
      int d = c <= '9' ? c - '0' : lower(c) - 'a' + 10;
      // Stops growing once past 0x10FFFF, so a long run of digits cannot overflow, yet the loop
      // still consumes them.
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + d;
      ++j;
    }
    if (j == start) return 0;
    if (j < h.size() && h[j] == ';') ++j;
    // Zero, surrogates and values past 0x10FFFF become U+FFFD; the reference still counts as read.
    bool valid = v != 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
    utf8_append(out, valid ? static_cast<char32_t>(v) : 0xFFFD);
    return j - i;
  }
  size_t start = j;
  while (j < h.size() && is_alnum(h[j]) && j - start < 40) ++j;
  if (j == start) return 0;
  std::string name(h.substr(start, j - start));
  if (j < h.size() && h[j] == ';') {
    if (const auto* e = find_entity(name + ";")) {
      out += e->text;
      return j + 1 - i;
    }
  }
  // The old names that may stand without a semicolon: the longest one that starts the run.
  for (size_t len = name.size(); len > 0; --len) {
    // With "amp" in the table, "&ampx" tries "ampx", then "amp", and answers 4; the "x" stays
    // text.
    if (const auto* e = find_entity(std::string_view(name).substr(0, len))) {
      out += e->text;
      return 1 + len;
    }
  }
  return 0;
}

std::string html_to_text(std::string_view h) {
  TextSink sink;
  size_t i = 0;
  const size_t n = h.size();
  size_t text_start = 0;
  std::string buf;
  auto flush_text = [&](size_t end) {
    // Text with its character references decoded. The search for "&" stays inside this run
    // of text: a search to the end of the document for every tag made long mail quadratic.
    const std::string_view run = h.substr(0, end);
    size_t k = text_start;
    while (k < end) {
      size_t amp = run.find('&', k);
      if (amp == std::string_view::npos) {
        sink.text(h.substr(k, end - k));
        break;
      }
      sink.text(h.substr(k, amp - k));
      buf.clear();
      // Given the run and not the whole input, so a reference cannot reach across a tag.
      size_t used = decode_char_ref(run, amp, buf);
      if (used == 0) {
        sink.text("&");
        k = amp + 1;
      } else {
        sink.raw(buf);
        k = amp + used;
      }
    }
  };
  while (i < n) {
    if (h[i] != '<') {
      ++i;
      continue;
    }
    // Comments, doctype and processing instructions.
    if (h.compare(i, 4, "<!--") == 0) {
      flush_text(i);
      size_t e = h.find("-->", i + 4);
      i = text_start = e == std::string_view::npos ? n : e + 3;
      continue;
    }
    bool closing = i + 1 < n && h[i + 1] == '/';
    size_t name_at = i + (closing ? 2 : 1);
    // A "<" or "</" that ends the input stays in the open run and comes out as text in the last
    // flush.
    if (name_at >= n) break;
    if (!is_alpha(h[name_at]) && !(h[name_at] == '!' || h[name_at] == '?')) {
      ++i;  // a lone "<" is text
      continue;
    }
    flush_text(i);
    size_t name_end = name_at;
    while (name_end < n && !is_space(h[name_end]) && h[name_end] != '>' && h[name_end] != '/') ++name_end;
    std::string_view name = h.substr(name_at, name_end - name_at);
    // The end of the tag, stepping over quoted attribute values.
    size_t k = name_end;
    // A ">" inside quotes does not end the tag, as in title="a>b"; with no end found, the tag
    // takes the rest of the input.
    char quote = 0;
    while (k < n) {
      char c = h[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++k;
    }
    size_t after = k < n ? k + 1 : n;
    if (equals_ci(name, "br")) {
      sink.line_break();
    } else if (closing) {
      // Only the end of a block breaks the line, so two paragraphs "a" and "b" come out as two
      // lines, not with an empty one between.
      static constexpr const char* BLOCKS[] = {"p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "table", "ul", "ol"};
      for (const char* b : BLOCKS)
        if (equals_ci(name, b)) {
          sink.line_break();
          break;
        }
    } else {
      static constexpr const char* SKIPPED[] = {"head", "style", "script", "template"};
      for (const char* s : SKIPPED) {
        if (!equals_ci(name, s)) continue;
        // Skip to the matching closing tag (ASCII case-insensitive), or to the end.
        std::string close = std::string("</") + s;
        size_t e = after;
        for (;;) {
          e = h.find("</", e);
          if (e == std::string_view::npos) break;
          // The character after the name must end it, or the end tag of "header" would close a
          // skipped "head".
          if (equals_ci(h.substr(e, close.size()), close) &&
              (e + close.size() >= n || h[e + close.size()] == '>' || is_space(h[e + close.size()]) || h[e + close.size()] == '/'))
            break;
          e += 2;
        }
        // Without an end tag the rest of the input is dropped with the element.
        if (e == std::string_view::npos) {
          after = n;
        } else {
          size_t gt = h.find('>', e);
          after = gt == std::string_view::npos ? n : gt + 1;
        }
        break;
      }
    }
    i = text_start = after;
  }
  flush_text(n);
  return sink.finish();
}

}  // namespace vrel
