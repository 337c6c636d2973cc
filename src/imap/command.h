#pragma once
// Command texts, without tag and line end. Every builder that takes outside text refuses a
// CR or LF in it, so no argument can end the command line early.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/failure.h"

namespace vrel::imap {

// A set of message numbers or UIDs as the command writes it.
class SequenceSet {
 public:
  SequenceSet() = default;
  static SequenceSet single(std::uint32_t n);
  // "first:last", also when both are equal.
  static SequenceSet range(std::uint32_t first, std::uint32_t last);
  // "7,5,3": in the given order, no ranges.
  static SequenceSet list(std::span<const std::uint32_t> ids);

  bool empty() const { return parts_.empty(); }
  bool contains(std::uint32_t n) const;
  std::string to_string() const;

 private:
  struct Part {
    std::uint32_t lo, hi;
    bool range;
  };
  std::vector<Part> parts_;
};

// The UIDs in decimal joined by "," (7,5,3).
std::string join_uids(std::span<const std::uint32_t> uids);
// Consecutive pieces of at most `size` ids, in order.
std::vector<std::vector<std::uint32_t>> chunk_ids(std::span<const std::uint32_t> ids, std::size_t size);

// The first CR or LF in the text.
std::optional<char> line_break_in(std::string_view s);
// Double quotes around the text, a backslash before every backslash and double quote.
std::string quote_string(std::string_view s);
// The same, refusing a text with CR or LF.
ImapResult<std::string> quoted_argument(std::string_view s);

// Item lists the synchronisation asks for.
inline constexpr std::string_view kFlagItems = "(UID FLAGS)";
inline constexpr std::string_view kHeaderItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
inline constexpr std::string_view kBodyItems = "(UID BODY.PEEK[])";

namespace cmd {
ImapResult<std::string> login(std::string_view user, std::string_view password);
std::string capability();
std::string starttls();
std::string logout();
std::string noop();
std::string list_all();  // LIST "" *
ImapResult<std::string> select(std::string_view mailbox);
ImapResult<std::string> examine(std::string_view mailbox);  // SELECT, read-only
std::string unselect();                                     // RFC 3691: closes without expunging
ImapResult<std::string> create(std::string_view mailbox);
ImapResult<std::string> subscribe(std::string_view mailbox);
ImapResult<std::string> fetch(const SequenceSet& set, std::string_view items);
ImapResult<std::string> uid_fetch(const SequenceSet& set, std::string_view items);
ImapResult<std::string> uid_search(std::string_view criteria);
ImapResult<std::string> uid_store(const SequenceSet& set, std::string_view change);
ImapResult<std::string> uid_copy(const SequenceSet& set, std::string_view mailbox);
ImapResult<std::string> uid_move(const SequenceSet& set, std::string_view mailbox);
std::string expunge();
ImapResult<std::string> uid_expunge(const SequenceSet& set);
// APPEND "box" (flags) {size}: a synchronising literal, no internal date.
ImapResult<std::string> append(std::string_view mailbox, std::span<const std::string_view> flags, std::size_t size);
}  // namespace cmd

}  // namespace vrel::imap
