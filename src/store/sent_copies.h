#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

// A message the server has accepted whose server-side bookkeeping (the Sent copy, the answered
// flag, the replaced draft) is still owed. It outlives a crash, so that the next start files
// the copy without sending the message again. The caller holds the db lock.

struct SentCopy {
  int64_t id = 0;  // the outbox row id the message had
  std::string account;
  std::string raw;
  std::string compose_json;
  int64_t tries = 0;  // filings begun; more than none means an APPEND may have reached the server
};

// In one commit: the sent outbox row goes and the owed copy is recorded. When the record cannot
// be written the row goes all the same (the message must not go out twice); answers whether the
// copy was recorded.
Result<bool> record_sent_message(Db& db, int64_t outbox_id, const std::string& account, const std::string& raw,
                                 const std::string& compose_json);

// Ids of the owed copies due at `now`, oldest first. A retry time, with nothing to undo: due
// from its own second on.
Result<std::vector<int64_t>> due_sent_copies(Db& db, int64_t now);

// One owed copy; none when it is gone.
Result<std::optional<SentCopy>> read_sent_copy(Db& db, int64_t id);

// A filing begins: counted before any server work, so that a filing cut off is known as such.
Status count_sent_copy_try(Db& db, int64_t id);

// Owed again from `when` on (the server was out of reach).
Status delay_sent_copy(Db& db, int64_t id, int64_t when);

// Nothing more is owed.
Status forget_sent_copy(Db& db, int64_t id);

}  // namespace vrel::store
