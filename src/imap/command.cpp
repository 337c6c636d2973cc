#include "imap/command.h"

#include <algorithm>

namespace vrel::imap {

SequenceSet SequenceSet::single(std::uint32_t n) {
  SequenceSet s;
  s.parts_.push_back({n, n, false});
  return s;
}

SequenceSet SequenceSet::range(std::uint32_t first, std::uint32_t last) {
  SequenceSet s;
  s.parts_.push_back({first, last, true});
  return s;
}

SequenceSet SequenceSet::list(std::span<const std::uint32_t> ids) {
  SequenceSet s;
  for (auto id : ids) s.parts_.push_back({id, id, false});
  return s;
}

bool SequenceSet::contains(std::uint32_t n) const {
  for (const auto& p : parts_)
    if (n >= std::min(p.lo, p.hi) && n <= std::max(p.lo, p.hi)) return true;
  return false;
}

std::string SequenceSet::to_string() const {
  std::string out;
  for (const auto& p : parts_) {
    if (!out.empty()) out += ',';
    out += std::to_string(p.lo);
    if (p.range) {
      out += ':';
      out += std::to_string(p.hi);
    }
  }
  return out;
}

std::string join_uids(std::span<const std::uint32_t> uids) { return SequenceSet::list(uids).to_string(); }

std::vector<std::vector<std::uint32_t>> chunk_ids(std::span<const std::uint32_t> ids, std::size_t size) {
  std::vector<std::vector<std::uint32_t>> out;
  if (size == 0) size = 1;
  for (std::size_t i = 0; i < ids.size(); i += size) {
    auto piece = ids.subspan(i, std::min(size, ids.size() - i));
    out.emplace_back(piece.begin(), piece.end());
  }
  return out;
}

std::optional<char> line_break_in(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n') return c;
  return std::nullopt;
}

std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ImapResult<std::string> quoted_argument(std::string_view s) {
  if (auto c = line_break_in(s)) return ImapFailure::invalid_char(*c);
  return quote_string(s);
}

namespace cmd {

namespace {
ImapResult<std::string> with_mailbox(std::string_view head, std::string_view mailbox) {
  auto q = quoted_argument(mailbox);
  if (!q) return q.failure();
  return std::string(head) + *q;
}

ImapResult<std::string> checked(std::string text) {
  if (auto c = line_break_in(text)) return ImapFailure::invalid_char(*c);
  return text;
}

ImapResult<std::string> set_command(std::string_view head, const SequenceSet& set, std::string_view tail) {
  std::string s(head);
  s += set.to_string();
  if (!tail.empty()) {
    s += ' ';
    s += tail;
  }
  return checked(std::move(s));
}
}  // namespace

ImapResult<std::string> login(std::string_view user, std::string_view password) {
  auto u = quoted_argument(user);
  if (!u) return u.failure();
  auto p = quoted_argument(password);
  if (!p) return p.failure();
  return "LOGIN " + *u + " " + *p;
}

std::string capability() { return "CAPABILITY"; }
std::string starttls() { return "STARTTLS"; }
std::string logout() { return "LOGOUT"; }
std::string noop() { return "NOOP"; }
std::string list_all() { return "LIST \"\" *"; }
ImapResult<std::string> select(std::string_view mailbox) { return with_mailbox("SELECT ", mailbox); }
ImapResult<std::string> examine(std::string_view mailbox) { return with_mailbox("EXAMINE ", mailbox); }
std::string unselect() { return "UNSELECT"; }
ImapResult<std::string> create(std::string_view mailbox) { return with_mailbox("CREATE ", mailbox); }
ImapResult<std::string> subscribe(std::string_view mailbox) { return with_mailbox("SUBSCRIBE ", mailbox); }

ImapResult<std::string> fetch(const SequenceSet& set, std::string_view items) {
  return set_command("FETCH ", set, items);
}
ImapResult<std::string> uid_fetch(const SequenceSet& set, std::string_view items) {
  return set_command("UID FETCH ", set, items);
}
ImapResult<std::string> uid_search(std::string_view criteria) { return checked("UID SEARCH " + std::string(criteria)); }
ImapResult<std::string> uid_store(const SequenceSet& set, std::string_view change) {
  return set_command("UID STORE ", set, change);
}

ImapResult<std::string> uid_copy(const SequenceSet& set, std::string_view mailbox) {
  auto q = quoted_argument(mailbox);
  if (!q) return q.failure();
  return "UID COPY " + set.to_string() + " " + *q;
}

ImapResult<std::string> uid_move(const SequenceSet& set, std::string_view mailbox) {
  auto q = quoted_argument(mailbox);
  if (!q) return q.failure();
  return "UID MOVE " + set.to_string() + " " + *q;
}

std::string expunge() { return "EXPUNGE"; }
ImapResult<std::string> uid_expunge(const SequenceSet& set) { return set_command("UID EXPUNGE ", set, {}); }

ImapResult<std::string> append(std::string_view mailbox, std::span<const std::string_view> flags, std::size_t size) {
  auto q = quoted_argument(mailbox);
  if (!q) return q.failure();
  std::string s = "APPEND " + *q + " (";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i) s += ' ';
    s += flags[i];
  }
  s += ") {" + std::to_string(size) + "}";
  return checked(std::move(s));
}

}  // namespace cmd
}  // namespace vrel::imap
