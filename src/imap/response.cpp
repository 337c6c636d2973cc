/*
 * Reads the parsed IMAP data that the response structs hold and joins the FETCH responses of one
 * command into one entry per message. The lookups return nothing when the data is absent or has
 * the wrong type, so a malformed server value looks like a missing one. FetchMerger finds the
 * entry of a response through its two index maps and leaves the joining of the fields to
 * merge_fetch.
 */
#include "imap/response.h"

namespace vrel::imap {

namespace {
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The bound is tested before multiplying, so v never overflows. With max 4294967295 and v =
// 429496729, a next digit 5 passes, while 6 lowers (max - d) / 10 to 429496728 and is refused.
// Twenty digits are enough for the largest 64-bit value.
std::optional<std::uint64_t> digits(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::optional<std::uint32_t> Value::number() const {
  if (type != Type::Atom) return std::nullopt;
  auto v = digits(text, 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> Value::number64() const {
  if (type != Type::Atom) return std::nullopt;
  return digits(text, ~std::uint64_t{0});
}

std::optional<std::uint32_t> ResponseCode::number() const {
  if (args.size() != 1) return std::nullopt;
  return args[0].number();
}

std::vector<std::string> ResponseCode::atoms() const {
  std::vector<std::string> out;
  const std::vector<Value>* src = &args;
  // A single list argument is unwrapped, so "(a b)" and "a b" give the same atoms.
  if (args.size() == 1 && args[0].is_list()) src = &args[0].list;
  for (const auto& v : *src)
    if (v.type == Value::Type::Atom) out.push_back(v.text);
  return out;
}

const Value* FetchData::item(std::string_view name) const {
  for (const auto& i : items)
    if (i.name == name) return &i.value;
  return nullptr;
}

bool FetchData::has_flag(std::string_view flag) const {
  if (!flags) return false;
  for (const auto& f : *flags)
    if (iequals(f, flag)) return true;
  return false;
}

namespace {
std::optional<std::string_view> first_data(const std::vector<FetchItem>& items, std::string_view a,
                                           std::string_view b) {
  // An item whose value is NIL is skipped, so a later one with data can still answer. The view
  // points into the item and lives only as long as it.
  for (const auto& i : items)
    if ((i.name == a || i.name == b) && i.value.type == Value::Type::String) return i.value.text;
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> FetchData::header_data() const {
  return first_data(items, "BODY[HEADER]", "RFC822.HEADER");
}

std::optional<std::string_view> FetchData::body_data() const { return first_data(items, "BODY[]", "RFC822"); }

void merge_fetch(FetchData& a, FetchData&& b) {
  if (!a.uid) a.uid = b.uid;
  if (b.flags) a.flags = std::move(b.flags);
  if (!a.internal_date) a.internal_date = std::move(b.internal_date);
  if (!a.rfc822_size) a.rfc822_size = b.rfc822_size;
  for (auto& i : b.items) a.items.push_back(std::move(i));
}

std::size_t FetchMerger::add(FetchData f) {
  std::optional<std::size_t> at;
  if (auto it = by_seq_.find(f.seq); it != by_seq_.end()) {
    const FetchData& e = entries_[it->second];
    // Two known but different UIDs mean the sequence number now names another message, so the
    // entry is not reused.
    if (!e.uid || !f.uid || *e.uid == *f.uid) at = it->second;
  }
  if (!at && f.uid) {
    if (auto it = by_uid_.find(*f.uid); it != by_uid_.end()) at = it->second;
  }
  if (!at) {
    at = entries_.size();
    entries_.push_back(std::move(f));
  } else {
    entries_[*at].seq = f.seq;
    merge_fetch(entries_[*at], std::move(f));
  }
  const FetchData& e = entries_[*at];
  by_seq_[e.seq] = *at;
  if (e.uid) by_uid_[*e.uid] = *at;
  return *at;
}

void FetchMerger::expunged(std::uint32_t seq) {
  std::unordered_map<std::uint32_t, std::size_t> moved;
  for (const auto& [n, idx] : by_seq_) {
    // The removed message loses its sequence number but keeps its entry, which stays reachable by
    // UID. After an expunge of 3, message 5 becomes 4 and message 2 stays 2.
    if (n == seq) continue;
    std::uint32_t now = n > seq ? n - 1 : n;
    entries_[idx].seq = now;
    moved[now] = idx;
  }
  by_seq_ = std::move(moved);
}

}  // namespace vrel::imap
