#pragma once
// Recognising the copy a move makes on a server without MOVE. The move copies, then deletes the
// original; when it is cut short after the COPY went out, the next attempt must know whether the
// copy exists before it deletes the original or copies again. What identifies the copy is read
// and stored before the COPY is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/connection.h"

namespace vrel {

struct CopyMark {
  // The destination's UIDNEXT before the copy, in its UIDVALIDITY: the copy's UID is not lower.
  // Zero when the server did not say.
  uint32_t uid_validity = 0;
  uint32_t uid_next = 0;
  // The original as the server has it: its size, its Message-ID (unfolded, trimmed) and the
  // SHA-256 of its whole header section (hex). The copy has the same ones; the Message-ID alone
  // decides when there is one, else size and header section (date, sender and all) must match.
  uint64_t size = 0;
  std::string message_id;
  std::string header_sha256;

  std::string to_json() const;
  static std::optional<CopyMark> from_json(std::string_view text);
  bool operator==(const CopyMark&) const = default;
};

// The first value of the header `name` in a header block: continuation lines unfolded, white
// space around it trimmed; empty when the block has none.
std::string header_field_value(std::string_view block, std::string_view name);

// Reads the mark of copying `uid` from `source` to `destination` (selects the source).
Result<CopyMark> read_copy_mark(ImapConnection& c, const std::string& source, uint32_t uid,
                                const std::string& destination);

// Whether the destination holds the copy the mark describes (selects the destination). A search
// only finds candidates (a header search matches parts of values); each one is confirmed by
// fetching its header values and comparing them exactly.
Result<bool> copy_present(ImapConnection& c, const std::string& destination, const CopyMark& mark);

}  // namespace vrel
