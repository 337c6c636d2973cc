#include "imap/parser.h"

#include <utility>

namespace vrel::imap {

// ---------------------------------------------------------------------------------------
// Framing: find where one response ends. A line that ends with "{n}" is followed by n
// bytes of literal data and then more of the same response.

void ResponseParser::feed(std::string_view bytes) { buf_.append(bytes); }

void ResponseParser::reset() {
  buf_.clear();
  start_ = line_start_ = scan_ = 0;
  literal_left_ = literal_total_ = dropped_ = segments_ = 0;
  search_ = literal_over_cap_ = false;
  search_pos_ = 0;
  search_parens_ = 0;
  search_numbers_.clear();
  error_.clear();
  failed_ = false;
}

ParseStatus ResponseParser::fail(std::string why) {
  failed_ = true;
  error_ = std::move(why);
  search_numbers_.clear();
  search_numbers_.shrink_to_fit();
  return ParseStatus::Error;
}

void ResponseParser::consume_frame(std::size_t end) {
  start_ = line_start_ = scan_ = end;
  literal_total_ = dropped_ = segments_ = 0;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = line_start_ = scan_ = 0;
  } else if (start_ > (64u << 10)) {
    buf_.erase(0, start_);
    start_ = line_start_ = scan_ = 0;
  }
}

namespace {

// When the line content ends with "{digits}", true with the literal's length in `n`
// (saturated: more than 19 digits count as too many for any cap).
bool literal_at_end(std::string_view line, std::uint64_t& n) {
  if (line.empty() || line.back() != '}') return false;
  std::size_t i = line.size() - 1;
  std::size_t digits_end = i;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
  if (i == digits_end || i == 0 || line[i - 1] != '{') return false;
  if (digits_end - i > 19) {
    n = ~std::uint64_t{0};
    return true;
  }
  std::uint64_t v = 0;
  for (std::size_t k = i; k < digits_end; ++k) v = v * 10 + static_cast<std::uint64_t>(line[k] - '0');
  n = v;
  return true;
}

bool word_is(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() < pos + word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[pos + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[k]) return false;
  }
  std::size_t after = pos + word.size();
  return after == s.size() || s[after] == ' ' || s[after] == '\r' || s[after] == '\n';
}

// A status response or a continuation request: its text is text to the end of the line, so
// a "{3}" there is not a literal announcement.
bool is_status_line(std::string_view line) {
  if (!line.empty() && line[0] == '+') return true;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  const bool untagged = sp == 1 && line[0] == '*';
  for (std::string_view w : {"OK", "NO", "BAD"})
    if (word_is(line, sp + 1, w)) return true;
  return untagged && (word_is(line, sp + 1, "BYE") || word_is(line, sp + 1, "PREAUTH"));
}

enum class Match { Yes, No, Unknown };

// Whether the bytes of a first line (maybe incomplete) are a "* SEARCH" response.
Match search_line(std::string_view begin) {
  static constexpr std::string_view head = "* SEARCH";
  for (std::size_t k = 0; k < head.size(); ++k) {
    if (k >= begin.size()) return Match::Unknown;
    char c = begin[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != head[k]) return Match::No;
  }
  if (begin.size() == head.size()) return Match::Unknown;
  char c = begin[head.size()];
  return c == ' ' || c == '\r' || c == '\n' ? Match::Yes : Match::No;
}

}  // namespace

// Reads the whole tokens of the SEARCH line between search_pos_ and `end` (exclusive; `end`
// is just after a space or at the line's end), then drops those bytes from the buffer.
bool ResponseParser::search_tokens(std::size_t end) {
  std::size_t p = search_pos_;
  while (p < end) {
    if (buf_[p] == ' ') {
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q < end && buf_[q] != ' ') ++q;
    if (q - p > 64) return false;
    std::string_view tok(buf_.data() + p, q - p);
    p = q;
    // (MODSEQ n) from CONDSTORE servers, maybe nested; its content is not needed.
    while (!tok.empty() && tok.front() == '(') {
      ++search_parens_;
      tok.remove_prefix(1);
    }
    std::size_t closing = 0;
    while (!tok.empty() && tok.back() == ')') {
      ++closing;
      tok.remove_suffix(1);
    }
    if (search_parens_ > 0) {
      if (closing > static_cast<std::size_t>(search_parens_)) return false;
      search_parens_ -= static_cast<int>(closing);
      if (search_parens_ > limits_.max_depth) return false;
      continue;
    }
    if (closing > 0 || tok.empty() || tok.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : tok) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    if (search_numbers_.size() >= limits_.max_search_numbers) return false;
    search_numbers_.push_back(static_cast<std::uint32_t>(v));
  }
  buf_.erase(search_pos_, end - search_pos_);
  dropped_ += end - search_pos_;
  return true;
}

ParseStatus ResponseParser::finish_search(std::size_t nl, Response& out) {
  std::size_t content_end = nl;
  if (content_end > search_pos_ && buf_[content_end - 1] == '\r') --content_end;
  if (!search_tokens(content_end)) return fail("bad SEARCH data");
  nl = search_pos_ + (nl - content_end);  // the tokens are gone from the buffer
  if (search_parens_ != 0) return fail("bad SEARCH data");
  out = Response{};
  out.kind = ResponseKind::Search;
  out.name = "SEARCH";
  out.numbers = std::move(search_numbers_);
  out.size = nl + 1 - start_ + dropped_;
  search_numbers_ = {};
  search_ = false;
  search_parens_ = 0;
  consume_frame(nl + 1);
  return ParseStatus::Done;
}

ParseStatus ResponseParser::next(Response& out) {
  if (failed_) return ParseStatus::Error;
  for (;;) {
    if (literal_left_ > 0) {
      std::size_t avail = buf_.size() - scan_;
      std::size_t take = avail < literal_left_ ? avail : literal_left_;
      scan_ += take;
      literal_left_ -= take;
      if (literal_left_ > 0) return ParseStatus::NeedMore;
      line_start_ = scan_;
    }
    if (!search_ && line_start_ == start_) {
      Match m = search_line(std::string_view(buf_.data() + start_, buf_.size() - start_));
      if (m == Match::Unknown && buf_.find('\n', start_) == std::string::npos) return ParseStatus::NeedMore;
      if (m == Match::Yes) {
        search_ = true;
        search_pos_ = start_ + 8;
        search_parens_ = 0;
        search_numbers_.clear();
      }
    }
    std::size_t nl = buf_.find('\n', search_ ? search_pos_ : scan_);
    if (search_) {
      if (nl != std::string::npos) return finish_search(nl, out);
      std::size_t last_space = buf_.rfind(' ');
      if (last_space != std::string::npos && last_space >= search_pos_ && !search_tokens(last_space + 1))
        return fail("bad SEARCH data");
      scan_ = buf_.size();
      // What is left is one unfinished token. A "\r" at its end may be the start of the line
      // end, which is no part of it.
      std::size_t pending = buf_.size() - search_pos_;
      if (pending > 0 && buf_.back() == '\r') --pending;
      if (pending > 64) return fail("bad SEARCH data");
      return ParseStatus::NeedMore;
    }
    if (nl == std::string::npos) {
      scan_ = buf_.size();
      if (scan_ - line_start_ > limits_.max_line) return fail("line too long");
      return ParseStatus::NeedMore;
    }
    if (nl + 1 - line_start_ > limits_.max_line) return fail("line too long");
    // Lines between literals count too, so that a response cannot grow without end through
    // endless empty literals.
    segments_ += nl + 1 - line_start_;
    if (segments_ > 4 * limits_.max_line) return fail("response too long");
    std::size_t content_end = nl;
    if (content_end > line_start_ && buf_[content_end - 1] == '\r') --content_end;
    std::string_view line(buf_.data() + line_start_, content_end - line_start_);
    std::uint64_t n = 0;
    const bool status_text = line_start_ == start_ && is_status_line(line);
    if (!status_text && literal_at_end(line, n)) {
      // Past the cap the answer is given up before its bytes arrive: reading them only to
      // throw them away would let a server hold the connection for as long as it likes.
      if (n > limits_.max_literal - literal_total_) {
        literal_over_cap_ = true;
        return fail("literal too large");
      }
      literal_total_ += n;
      literal_left_ = n;
      scan_ = line_start_ = nl + 1;
      continue;
    }
    std::string_view frame(buf_.data() + start_, nl + 1 - start_);
    std::string err;
    out = Response{};
    bool ok = parse_response(frame, limits_, out, err);
    out.size = frame.size() + dropped_;
    consume_frame(nl + 1);
    if (!ok) return fail(err);
    return ParseStatus::Done;
  }
}

// ---------------------------------------------------------------------------------------
// Syntax of one complete response.

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_u64(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

class Cursor {
 public:
  Cursor(std::string_view s, const ParserLimits& lim) : s_(s), lim_(lim) {}

  bool parse(Response& r);
  const std::string& error() const { return err_; }

  // Parses a run of values separated by spaces up to the end of `s_` (response-code args).
  bool values_to_end(std::vector<Value>& out, bool in_code) {
    skip_spaces();
    while (!at_end()) {
      Value v;
      if (!value(v, in_code)) return false;
      out.push_back(std::move(v));
      if (!at_end() && !eat(' ')) return fail("expected space");
      skip_spaces();
    }
    return true;
  }

 private:
  bool at_end() const { return p_ >= s_.size(); }
  bool eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek_is(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void skip_spaces() {
    while (peek_is(' ')) ++p_;
  }
  bool fail(const char* why) {
    if (err_.empty()) err_ = why;
    return false;
  }
  bool at_eol() const {
    return peek_is('\n') || (peek_is('\r') && p_ + 1 < s_.size() && s_[p_ + 1] == '\n');
  }
  // The line end that closes the response.
  bool eol() {
    eat('\r');
    if (!eat('\n')) return fail("expected end of line");
    if (!at_end()) return fail("data after end of response");
    return true;
  }
  std::string_view rest_of_line() {
    std::size_t nl = s_.find('\n', p_);
    if (nl == std::string_view::npos) nl = s_.size();
    std::size_t end = nl;
    if (end > p_ && s_[end - 1] == '\r') --end;
    std::string_view t = s_.substr(p_, end - p_);
    p_ = end;
    return t;
  }

  bool atom(std::string& out, bool in_code);
  bool value(Value& v, bool in_code);
  bool list(Value& v, bool in_code);
  bool quoted(std::string& out);
  bool literal(std::string& out);
  bool number32(std::uint32_t& n);
  bool resp_text(StatusText& st);
  bool untagged(Response& r);
  bool fetch_atts(FetchData& f);
  bool list_data(ListEntry& e);
  bool flag_list(std::vector<std::string>& out);

  std::string_view s_;
  std::size_t p_ = 0;
  const ParserLimits& lim_;
  int depth_ = 0;
  std::string err_;
};

bool Cursor::atom(std::string& out, bool in_code) {
  std::size_t begin = p_;
  while (!at_end()) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == ' ' || c == '(' || c == ')' || c == '"' || c < 0x20 || c == 0x7f) break;
    if (c == ']' && in_code) break;
    if (c == '[') {
      // A body section such as BODY[HEADER.FIELDS (FROM TO)] belongs to the atom whole. A "["
      // without its "]" on the line is an ordinary character of the atom.
      std::size_t close = p_;
      while (close < s_.size() && s_[close] != ']' && s_[close] != '\r' && s_[close] != '\n') ++close;
      if (close < s_.size() && s_[close] == ']') {
        p_ = close + 1;
        continue;
      }
    }
    ++p_;
  }
  if (p_ == begin) return fail("expected atom");
  out.assign(s_.substr(begin, p_ - begin));
  return true;
}

bool Cursor::quoted(std::string& out) {
  if (!eat('"')) return fail("expected quoted string");
  for (;;) {
    if (at_end()) return fail("unterminated quoted string");
    char c = s_[p_++];
    if (c == '"') return true;
    if (c == '\r' || c == '\n') return fail("line end in quoted string");
    if (c == '\\') {
      if (at_end() || s_[p_] == '\r' || s_[p_] == '\n') return fail("bad escape in quoted string");
      c = s_[p_++];
    }
    out.push_back(c);
  }
}

bool Cursor::literal(std::string& out) {
  if (!eat('{')) return fail("expected literal");
  std::size_t begin = p_;
  while (!at_end() && is_digit(s_[p_])) ++p_;
  std::uint64_t n = 0;
  if (!parse_u64(s_.substr(begin, p_ - begin), lim_.max_literal, n)) return fail("bad literal length");
  if (!eat('}')) return fail("bad literal");
  eat('\r');
  if (!eat('\n')) return fail("literal without line end");
  if (n > s_.size() - p_) return fail("literal runs past the response");
  out.assign(s_.substr(p_, static_cast<std::size_t>(n)));
  p_ += static_cast<std::size_t>(n);
  return true;
}

bool Cursor::list(Value& v, bool in_code) {
  if (++depth_ > lim_.max_depth) return fail("lists nested too deeply");
  if (!eat('(')) return fail("expected list");
  v = Value::of_list({});
  for (;;) {
    skip_spaces();
    if (eat(')')) break;
    Value item;
    if (!value(item, in_code)) return false;
    bool was_list = item.is_list();
    v.list.push_back(std::move(item));
    // Multipart body structures put their parts side by side: "(...)(...)".
    if (!peek_is(' ') && !peek_is(')') && !(was_list && peek_is('('))) return fail("expected space or ) in list");
  }
  --depth_;
  return true;
}

bool Cursor::value(Value& v, bool in_code) {
  if (at_end()) return fail("expected value");
  char c = s_[p_];
  if (c == '(') return list(v, in_code);
  if (c == '"') {
    v = Value::string({});
    return quoted(v.text);
  }
  if (c == '{') {
    v = Value::string({});
    return literal(v.text);
  }
  std::string a;
  if (!atom(a, in_code)) return false;
  v = iequals(a, "NIL") ? Value::nil() : Value::atom(std::move(a));
  return true;
}

bool Cursor::number32(std::uint32_t& n) {
  std::string a;
  if (!atom(a, false)) return false;
  std::uint64_t v = 0;
  if (!parse_u64(a, 0xFFFFFFFFu, v)) return fail("expected number");
  n = static_cast<std::uint32_t>(v);
  return true;
}

bool Cursor::resp_text(StatusText& st) {
  if (at_eol()) return true;  // some servers send no text at all
  if (!eat(' ')) return fail("expected space before text");
  if (eat('[')) {
    ResponseCode code;
    std::size_t begin = p_;
    while (!at_end() && s_[p_] != ' ' && s_[p_] != ']' && s_[p_] != '\r' && s_[p_] != '\n') ++p_;
    if (p_ == begin) return fail("empty response code");
    code.name = ascii_upper(s_.substr(begin, p_ - begin));
    if (eat(' ')) {
      std::size_t close = p_;
      while (close < s_.size() && s_[close] != ']' && s_[close] != '\n') ++close;
      if (close >= s_.size() || s_[close] != ']') return fail("unterminated response code");
      code.raw_args.assign(s_.substr(p_, close - p_));
      Cursor sub(code.raw_args, lim_);
      if (!sub.values_to_end(code.args, true)) code.args.clear();
      p_ = close;
    }
    if (!eat(']')) return fail("unterminated response code");
    // [UNSEEN] without its number is harmless; the select status just has none.
    if (code.name == "UIDVALIDITY" || code.name == "UIDNEXT") {
      if (!code.number()) return fail("bad number in response code");
    }
    st.code = std::move(code);
    eat(' ');
  }
  st.text.assign(rest_of_line());
  return true;
}

bool Cursor::flag_list(std::vector<std::string>& out) {
  Value v;
  if (!list(v, false)) return false;
  for (auto& item : v.list) {
    if (item.type != Value::Type::Atom) return fail("expected flag");
    out.push_back(std::move(item.text));
  }
  return true;
}

bool Cursor::list_data(ListEntry& e) {
  if (!eat(' ')) return fail("expected space");
  if (!flag_list(e.attributes)) return false;
  if (!eat(' ')) return fail("expected space");
  Value d;
  if (!value(d, false)) return false;
  if (d.type == Value::Type::String) e.delimiter = std::move(d.text);
  else if (d.type != Value::Type::Nil) return fail("bad hierarchy delimiter");
  if (!eat(' ')) return fail("expected space");
  // mailbox = "INBOX" / astring: an unquoted NIL here is a name, not nil.
  if (peek_is('"') || peek_is('{')) {
    Value n;
    if (!value(n, false)) return false;
    e.name = std::move(n.text);
  } else if (!atom(e.name, false)) {
    return false;
  }
  // Extended LIST data (CHILDINFO and the like) may follow; it is not needed.
  while (eat(' ')) {
    Value extra;
    if (!value(extra, false)) return false;
  }
  return eol();
}

bool Cursor::fetch_atts(FetchData& f) {
  if (++depth_ > lim_.max_depth) return fail("lists nested too deeply");
  if (!eat('(')) return fail("expected fetch list");
  for (;;) {
    skip_spaces();
    if (eat(')')) break;
    FetchItem item;
    std::string name;
    if (!atom(name, false)) return false;
    item.name = ascii_upper(name);
    if (!eat(' ')) return fail("expected space after fetch item");
    if (!value(item.value, false)) return false;
    const Value& v = item.value;
    if (item.name == "UID") {
      auto n = v.number();
      if (!n) return fail("bad UID");
      if (!f.uid) f.uid = n;
    } else if (item.name == "FLAGS") {
      if (!v.is_list()) return fail("bad FLAGS");
      std::vector<std::string> flags;
      for (const auto& x : v.list) {
        if (x.type != Value::Type::Atom) return fail("bad flag");
        flags.push_back(x.text);
      }
      if (!f.flags) f.flags = std::move(flags);
    } else if (item.name == "INTERNALDATE") {
      if (!v.has_text()) return fail("bad INTERNALDATE");
      if (!f.internal_date) f.internal_date = v.text;
    } else if (item.name == "RFC822.SIZE") {
      auto n = v.number64();
      if (!n) return fail("bad RFC822.SIZE");
      if (!f.rfc822_size) f.rfc822_size = n;
    }
    f.items.push_back(std::move(item));
    if (!peek_is(' ') && !peek_is(')')) return fail("expected space or ) in fetch list");
  }
  --depth_;
  return true;
}

bool Cursor::untagged(Response& r) {
  if (!at_end() && is_digit(s_[p_])) {
    if (!number32(r.number)) return false;
    if (!eat(' ')) return fail("expected space");
    std::string kw;
    if (!atom(kw, false)) return false;
    r.name = ascii_upper(kw);
    if (r.name == "EXISTS" || r.name == "RECENT" || r.name == "EXPUNGE") {
      r.kind = r.name == "EXISTS" ? ResponseKind::Exists
               : r.name == "RECENT" ? ResponseKind::Recent
                                    : ResponseKind::Expunge;
      return eol();
    }
    if (r.name == "FETCH") {
      r.kind = ResponseKind::Fetch;
      r.fetch.seq = r.number;
      if (!eat(' ')) return fail("expected space");
      if (!fetch_atts(r.fetch)) return false;
      return eol();
    }
  } else {
    std::string kw;
    if (!atom(kw, false)) return false;
    r.name = ascii_upper(kw);
    static constexpr std::pair<const char*, Status> statuses[] = {
        {"OK", Status::Ok}, {"NO", Status::No}, {"BAD", Status::Bad}, {"BYE", Status::Bye}, {"PREAUTH", Status::Preauth}};
    for (const auto& [word, st] : statuses) {
      if (r.name == word) {
        r.kind = ResponseKind::Status;
        r.status.status = st;
        if (!resp_text(r.status)) return false;
        return eol();
      }
    }
    if (r.name == "CAPABILITY") {
      r.kind = ResponseKind::Capability;
      while (eat(' ')) {
        if (at_eol()) break;  // a trailing space
        std::string a;
        if (!atom(a, false)) return false;
        r.atoms.push_back(std::move(a));
      }
      return eol();
    }
    if (r.name == "LIST" || r.name == "LSUB") {
      r.kind = ResponseKind::List;
      return list_data(r.list);
    }
    if (r.name == "FLAGS") {
      r.kind = ResponseKind::Flags;
      if (!eat(' ')) return fail("expected space");
      if (!flag_list(r.atoms)) return false;
      return eol();
    }
    if (r.name == "SEARCH") {
      r.kind = ResponseKind::Search;
      while (eat(' ')) {
        if (at_eol()) break;
        if (peek_is('(')) {  // (MODSEQ n) from CONDSTORE servers
          Value ignored;
          if (!list(ignored, false)) return false;
          continue;
        }
        std::uint32_t n = 0;
        if (!number32(n)) return false;
        r.numbers.push_back(n);
      }
      return eol();
    }
  }
  // Data we have no use for (STATUS, NAMESPACE, ID, ...): kept as values when they parse,
  // else as raw bytes, so that an odd extension never breaks the connection.
  r.kind = ResponseKind::Other;
  std::size_t after_kw = p_;
  std::string saved_err = err_;
  bool ok = true;
  while (ok && eat(' ')) {
    if (at_eol()) break;
    Value v;
    ok = value(v, false);
    if (ok) r.values.push_back(std::move(v));
  }
  if (ok && at_eol()) return eol();
  err_ = saved_err;
  depth_ = 0;
  r.values.clear();
  p_ = after_kw;
  std::size_t end = s_.size();
  if (end > p_ && s_[end - 1] == '\n') --end;
  if (end > p_ && s_[end - 1] == '\r') --end;
  eat(' ');
  r.raw.assign(s_.substr(p_, end > p_ ? end - p_ : 0));
  return true;
}

bool Cursor::parse(Response& r) {
  if (eat('+')) {
    r.kind = ResponseKind::Continuation;
    if (eat(' ')) r.status.text.assign(rest_of_line());
    return eol();
  }
  if (eat('*')) {
    if (!eat(' ')) return fail("expected space after *");
    return untagged(r);
  }
  std::size_t begin = p_;
  while (!at_end()) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '{' || c == '"' || c == '+') break;
    ++p_;
  }
  if (p_ == begin) return fail("expected tag");
  r.kind = ResponseKind::Tagged;
  r.tag.assign(s_.substr(begin, p_ - begin));
  if (!eat(' ')) return fail("expected space after tag");
  std::string word;
  if (!atom(word, false)) return false;
  word = ascii_upper(word);
  if (word == "OK") r.status.status = Status::Ok;
  else if (word == "NO") r.status.status = Status::No;
  else if (word == "BAD") r.status.status = Status::Bad;
  else return fail("unknown tagged status");
  if (!resp_text(r.status)) return false;
  return eol();
}

}  // namespace

bool parse_response(std::string_view frame, const ParserLimits& limits, Response& out, std::string& error) {
  Cursor c(frame, limits);
  if (c.parse(out)) return true;
  error = c.error().empty() ? "malformed response" : c.error();
  return false;
}

}  // namespace vrel::imap
