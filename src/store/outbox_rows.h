#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace vrel::store {

// The outgoing-mail queue. The caller holds the db lock; every statement commits by itself.

// Due time of a row that no pass may pick up by itself (the largest signed 64-bit value).
inline constexpr int64_t PARKED_SEND_AFTER = INT64_MAX;

struct NewOutboxRow {
  std::string account;
  std::string raw;  // stored as a BLOB
  std::string env_from;
  std::string env_to;  // addresses joined by line feeds
  std::string compose_json;
  std::string subject;  // already trimmed
  int64_t send_after = 0;
};

// A new 'queued' row; answers its id.
Result<int64_t> insert_outbox_row(Db& db, const NewOutboxRow& row);

// One row as the outbox panel shows it.
struct OutboxItem {
  int64_t id = 0;
  std::string account;
  std::string subject;
  std::string status;
  std::string error;
  int64_t send_after = 0;
  bool operator==(const OutboxItem&) const = default;
};

// Every row, oldest first. A column of the wrong type fails the whole list.
Result<std::vector<OutboxItem>> list_outbox(Db& db);

// Sets status, error and due time of a row, whatever its status; a missing id is no failure.
Status set_outbox_status(Db& db, int64_t id, std::string_view status, std::string_view error, int64_t send_after);

// Puts a row back in the queue, due at once, unless a pass is sending it right now.
// Answers whether a row changed.
Result<bool> requeue_outbox_row(Db& db, int64_t id);

// The compose text of a row that is not being sent; none when no such row exists.
Result<std::optional<std::string>> outbox_compose_text(Db& db, int64_t id);

// Deletes a row unless it is being sent; answers whether it went.
Result<bool> delete_unsent_outbox_row(Db& db, int64_t id);

// Parks a row that is not being sent as 'error' with the text, so no pass sends it.
Status park_unsent_outbox_row(Db& db, int64_t id, std::string_view error);

// Ids of the rows due at `now` ('queued' or 'waiting'), oldest first. A due time is a whole
// second, and a row is due only once that second is over (send_after < now): the undo window,
// counted from a call made late in a second, then still lasts its full five seconds. 0 means
// due at once (a flush, a retry), also with a clock before 1970.
Result<std::vector<int64_t>> due_outbox_ids(Db& db, int64_t now);

// Moves a due row to 'sending'; false when it was cancelled, deleted or claimed by another pass.
Result<bool> claim_outbox_row(Db& db, int64_t id);

// What a pass needs of a claimed row.
struct OutboxRow {
  int64_t id = 0;
  std::string account;
  std::string raw;
  std::string env_from;
  std::vector<std::string> env_to;  // split at every line feed, empty pieces kept
  std::string compose_json;
};

// None when the id is gone. A raw column that is not a BLOB, or any other column that does not
// read as text, is a failure.
Result<std::optional<OutboxRow>> read_outbox_row(Db& db, int64_t id);

// Removes a sent row.
Status delete_sent_outbox_row(Db& db, int64_t id);

// The stored copy of a message was answered.
Status set_message_answered(Db& db, std::string_view account, std::string_view folder, uint32_t uid);

}  // namespace vrel::store
