#include "mail/recipients.h"

#include <cstring>

#include "accounts/address.h"
#include "util/text.h"

namespace vrel {

namespace {

// A small RFC 5322 mailbox reader. It is strict on purpose: a recipient must have a local part,
// an "@" and a domain, and no control characters may hide inside a quoted part.
class MailboxReader {
 public:
  explicit MailboxReader(std::string_view s) : s_(s) {}

  std::optional<Recipient> read() {
    // An address alone.
    pos_ = 0;
    skip_cfws();
    size_t start = pos_;
    if (addr_spec()) {
      size_t end = pos_;
      skip_cfws();
      if (pos_ == s_.size()) return Recipient{std::nullopt, std::string(s_.substr(start, end - start))};
    }
    // A display name (possibly none) and the address in angle brackets.
    pos_ = 0;
    std::string name;
    if (!phrase(name)) return std::nullopt;
    skip_cfws();
    if (!eat('<')) return std::nullopt;
    skip_cfws();
    start = pos_;
    if (!addr_spec()) return std::nullopt;
    size_t end = pos_;
    skip_cfws();
    if (!eat('>')) return std::nullopt;
    skip_cfws();
    if (pos_ != s_.size()) return std::nullopt;
    Recipient r{std::nullopt, std::string(s_.substr(start, end - start))};
    if (!name.empty()) r.name = std::move(name);
    return r;
  }

 private:
  static bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 (RFC 6532)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
  }
  static bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  void skip_cfws() {
    for (;;) {
      while (!at_end() && is_wsp(s_[pos_])) ++pos_;
      if (peek() != '(') return;
      size_t save = pos_;
      if (!comment()) {
        pos_ = save;
        return;
      }
    }
  }

  bool comment() {
    int depth = 0;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == '\\') {
        if (at_end()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool atom(std::string* out) {
    size_t start = pos_;
    while (!at_end() && is_atext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == start) return false;
    if (out) out->append(s_.substr(start, pos_ - start));
    return true;
  }

  bool quoted_string(std::string* out) {
    size_t save = pos_;
    if (!eat('"')) return false;
    while (!at_end()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end() || is_ctl(static_cast<unsigned char>(s_[pos_]))) break;
        if (out) out->push_back(s_[pos_]);
        ++pos_;
        continue;
      }
      if (is_ctl(c)) break;
      if (out) out->push_back(static_cast<char>(c));
    }
    pos_ = save;
    return false;
  }

  bool dot_atom() {
    if (!atom(nullptr)) return false;
    while (peek() == '.') {
      size_t save = pos_;
      ++pos_;
      if (!atom(nullptr)) {
        pos_ = save;
        return true;
      }
    }
    return true;
  }

  bool domain_literal() {
    size_t save = pos_;
    if (!eat('[')) return false;
    while (!at_end()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) break;
      ++pos_;
    }
    pos_ = save;
    return false;
  }

  bool addr_spec() {
    size_t save = pos_;
    bool local = peek() == '"' ? quoted_string(nullptr) : dot_atom();
    if (!local || !eat('@')) {
      pos_ = save;
      return false;
    }
    bool domain = peek() == '[' ? domain_literal() : dot_atom();
    if (!domain) {
      pos_ = save;
      return false;
    }
    return true;
  }

  // Words (atoms, quoted strings, and the full stops of initials) up to the "<"; the name is
  // the words joined by one blank. No words at all is fine: the name is then absent.
  bool phrase(std::string& name) {
    for (;;) {
      skip_cfws();
      if (at_end() || peek() == '<') return true;
      std::string word;
      if (peek() == '"') {
        if (!quoted_string(&word)) return false;
      } else if (peek() == '.') {
        ++pos_;
        word = ".";
      } else if (!atom(&word)) {
        return false;
      }
      if (!name.empty() && word != ".") name += ' ';
      name += word;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string_view strip_trailing_punctuation(std::string_view s) {
  while (!s.empty() && (s.back() == ',' || s.back() == ';' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_recipient_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::string buf;
  bool in_quote = false, in_angle = false;
  auto flush = [&] {
    std::string_view t = trim(buf);
    if (!t.empty()) pieces.emplace_back(t);
    buf.clear();
    in_quote = in_angle = false;
  };
  // Every separator is ASCII, so walking bytes walks the code points of UTF-8 text.
  for (char c : text) {
    if (c == '"') {
      buf += c;
      in_quote = !in_quote;
    } else if (c == '<') {
      buf += c;
      in_angle = true;
    } else if (c == '>') {
      buf += c;
      in_angle = false;
    } else if ((c == '\n' || c == ',' || c == ';') && !in_quote && !in_angle) {
      flush();
    } else {
      buf += c;
    }
  }
  flush();
  return pieces;
}

std::optional<Recipient> parse_mailbox(std::string_view piece) { return MailboxReader(piece).read(); }

Result<std::vector<Recipient>> check_address(std::string_view text, bool strict) {
  std::vector<Recipient> out;
  for (const auto& piece : split_recipient_text(text)) {
    auto r = parse_mailbox(piece);
    if (!r) r = parse_mailbox(strip_trailing_punctuation(piece));
    // What the headers and the envelope cannot carry is refused here, not later in part.
    if (r && !is_mail_address(r->address)) r.reset();
    if (r) {
      out.push_back(std::move(*r));
    } else if (strict) {
      return AppError::input("Adressen \"" + piece + "\" ser inte ut som en riktig e-postadress. Kontrollera stavningen.");
    }
  }
  return out;
}

std::string join_addresses(const std::vector<AddressEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ", ";
    if (e.name.empty()) {
      out += e.addr;
      continue;
    }
    // A name with a comma, quote or bracket would split or break the piece when read back;
    // such a name travels as a quoted string. The splitter counts every double quote, escaped
    // or not, so a double quote inside the name becomes an apostrophe.
    bool plain = e.name.find_first_of(",;\"<>()\\\n\r@:[]") == std::string::npos;
    if (plain) {
      out += e.name;
    } else {
      out += '"';
      for (char c : e.name) {
        if (c == '\r' || c == '\n') c = ' ';
        if (c == '"') c = '\'';
        if (c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    out += " <";
    out += e.addr;
    out += '>';
  }
  return out;
}

}  // namespace vrel
