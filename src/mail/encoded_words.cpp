#include "mail/encoded_words.h"

#include <glib.h>

#include <optional>

#include "mail/mime_parts.h"
#include "util/text.h"

namespace vrel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An encoded word as it is written: "=?" charset "?" encoding "?" text "?=".
struct Word {
  size_t end = 0;  // one past the closing "?="
  std::string_view charset, encoding, text;
};

// The word that starts at raw[at], by its form alone.
std::optional<Word> word_at(std::string_view raw, size_t at) {
  if (raw.compare(at, 2, "=?") != 0) return std::nullopt;
  size_t cs = at + 2;
  size_t q1 = raw.find('?', cs);
  if (q1 == std::string_view::npos || q1 == cs) return std::nullopt;
  for (size_t i = cs; i < q1; ++i)
    if (is_space(raw[i]) || static_cast<unsigned char>(raw[i]) < 0x20) return std::nullopt;
  if (q1 + 2 >= raw.size() || raw[q1 + 2] != '?') return std::nullopt;
  size_t text = q1 + 3;
  size_t close = text;
  while (close < raw.size() && raw[close] != '?') {
    if (is_space(raw[close])) return std::nullopt;
    ++close;
  }
  if (close + 1 >= raw.size() || raw[close + 1] != '=') return std::nullopt;
  Word w;
  w.end = close + 2;
  w.charset = raw.substr(cs, q1 - cs);
  w.encoding = raw.substr(q1 + 1, 1);
  w.text = raw.substr(text, close - text);
  return w;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_base64_char(char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; }

// The bytes of one word's text; none when the text is not what its encoding allows.
std::optional<std::string> word_bytes(const Word& w) {
  std::string out;
  if (w.encoding == "Q" || w.encoding == "q") {
    for (size_t i = 0; i < w.text.size(); ++i) {
      char c = w.text[i];
      if (c == '_') {
        out += ' ';
      } else if (c == '=') {
        if (i + 2 >= w.text.size()) return std::nullopt;
        int hi = hex_value(w.text[i + 1]), lo = hex_value(w.text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  }
  if (w.encoding == "B" || w.encoding == "b") {
    // Padding only at the end; a word that lacks it is still read.
    std::string_view t = w.text;
    size_t data = t.size();
    while (data > 0 && t[data - 1] == '=') --data;
    if (t.size() - data > 2) return std::nullopt;
    for (size_t i = 0; i < data; ++i)
      if (!is_base64_char(t[i])) return std::nullopt;
    if (data % 4 == 1) return std::nullopt;
    if (data == 0) return out;
    std::string padded(t.substr(0, data));
    padded.append((4 - data % 4) % 4, '=');
    gsize n = 0;
    guchar* bytes = g_base64_decode(padded.c_str(), &n);
    out.assign(reinterpret_cast<const char*>(bytes), n);
    g_free(bytes);
    return out;
  }
  return std::nullopt;
}

// "utf-8*sv" (RFC 2231 language) names the set utf-8.
std::string charset_of(const Word& w) {
  std::string_view cs = w.charset;
  if (size_t star = cs.find('*'); star != std::string_view::npos) cs = cs.substr(0, star);
  return std::string(cs);
}

// White space as kept in the text: the line breaks of folding are taken out.
void append_space(std::string& out, std::string_view space) {
  for (char c : space)
    if (c != '\r' && c != '\n') out += c;
}

std::string plain_text(std::string_view text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  return mime::to_utf8(std::string(text), nullptr);
}

}  // namespace

std::string decode_header_text(std::string_view raw) {
  mime::ensure_init();  // the character sets are converted through GMime's iconv
  std::string out;
  std::string charset, bytes;  // the open run of words of one set, not yet converted
  bool in_run = false;         // the last thing read was a decoded word
  size_t pending_space = 0, space_from = 0;
  auto flush = [&] {
    if (!bytes.empty()) out += mime::to_utf8(std::move(bytes), charset.c_str());
    bytes.clear();
    charset.clear();
  };
  auto keep_space = [&] {
    append_space(out, raw.substr(space_from, pending_space));
    pending_space = 0;
  };
  size_t i = 0, text_from = 0;
  auto flush_text = [&](size_t to) {
    if (to > text_from) {
      flush();
      keep_space();
      out += plain_text(raw.substr(text_from, to - text_from));
      in_run = false;
    }
  };
  while (i < raw.size()) {
    if (is_space(raw[i])) {
      flush_text(i);
      size_t j = i;
      while (j < raw.size() && is_space(raw[j])) ++j;
      if (in_run) {
        // Held back: dropped when another word follows.
        space_from = i;
        pending_space = j - i;
      } else {
        append_space(out, raw.substr(i, j - i));
      }
      i = text_from = j;
      continue;
    }
    auto w = raw[i] == '=' ? word_at(raw, i) : std::nullopt;
    std::optional<std::string> decoded = w ? word_bytes(*w) : std::nullopt;
    if (!decoded) {
      ++i;
      if (w) i = w->end;  // a malformed word stays as it stands, as plain text
      continue;
    }
    flush_text(i);
    std::string cs = charset_of(*w);
    if (in_run) {
      pending_space = 0;
      if (g_ascii_strcasecmp(cs.c_str(), charset.c_str()) != 0) flush();
    } else {
      flush();
      keep_space();
    }
    if (charset.empty()) charset = cs;
    bytes += *decoded;
    in_run = true;
    i = text_from = w->end;
  }
  flush_text(i);
  flush();
  keep_space();
  return out;
}

std::vector<TextRange> encoded_word_runs(std::string_view raw) {
  std::vector<TextRange> runs;
  size_t i = 0;
  while (i < raw.size()) {
    auto w = raw[i] == '=' ? word_at(raw, i) : std::nullopt;
    if (!w) {
      ++i;
      continue;
    }
    TextRange r{i, w->end};
    i = w->end;
    for (;;) {
      size_t j = i;
      while (j < raw.size() && is_space(raw[j])) ++j;
      auto next = j < raw.size() && raw[j] == '=' ? word_at(raw, j) : std::nullopt;
      if (!next) break;
      r.end = next->end;
      i = next->end;
    }
    runs.push_back(r);
  }
  return runs;
}

}  // namespace vrel
