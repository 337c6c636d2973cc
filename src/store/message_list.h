#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/answer_text.h"
#include "store/sqlite.h"

namespace vrel::store {

// One line of a message list. The field order is the key order of its JSON object.
struct MessageSummary {
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string from_name;
  std::string from_addr;
  std::string to_name;
  std::string to_addr;
  std::string subject;
  int64_t date = 0;
  bool seen = false;
  bool has_att = false;
  bool answered = false;

  bool operator==(const MessageSummary&) const = default;
};

// The column list of every message-list statement; the listed table is aliased m. The last
// column counts a message as answered when a reply to it sits in the account's "sent" folder.
// SQLite does not skip the subquery when the AND before it is false; the test inside it does,
// so a message without a Message-ID never reads every message of its account that answers
// nothing (their in_reply_to is empty too).
inline constexpr std::string_view SUMMARY_COLUMNS =
    "account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att,\n"
    "    (answered OR (message_id<>'' AND EXISTS (SELECT 1 FROM messages s\n"
    "        WHERE m.message_id<>'' AND s.account=m.account AND s.folder='sent' AND s.in_reply_to=m.message_id)))";

// A message with a move or deletion waiting or under way is hidden everywhere at once.
inline constexpr std::string_view NOT_PENDING_FILTER =
    "NOT EXISTS (SELECT 1 FROM pending_ops p WHERE p.account=m.account AND p.folder=m.folder AND p.uid=m.uid)";

// Unread mail of the inbox and the user's own folders; drafts, sent, trash and spam never count.
inline constexpr std::string_view UNREAD_FILTER =
    "account=?1 AND (folder='inbox' OR folder LIKE 'u:%') AND seen=0 AND transient=0";

// Statement texts, built once from the fragments above.
const std::string& folder_list_sql();
const std::string& account_unread_sql();
const std::string& folder_unread_sql();
std::string message_query_sql(const std::vector<uint32_t>& hits);

// ---- row readers: each reads one row of a running statement ----

// A row of SUMMARY_COLUMNS. to_name/to_addr come from the first pair of to_json, and are empty
// when to_json is not a list of [name, address] string pairs.
Result<MessageSummary> map_message_row(const Stmt& st);
inline Result<MessageSummary> summary_row(const Stmt& st) { return map_message_row(st); }
Result<std::pair<std::string, std::string>> text_pair_row(const Stmt& st);
Result<std::string> column_name_row(const Stmt& st);
Result<int64_t> id_row(const Stmt& st);
Result<uint32_t> uid_row(const Stmt& st);

// Steps the statement to its end, reading every row; the first failure drops what was read.
template <class Reader>
auto collect_rows(Stmt& st, Reader read);

// The first [name, address] pair of a to_json text; none when the text is not a list of pairs.
// An empty list gives two empty texts.
std::optional<std::pair<std::string, std::string>> first_recipient(std::string_view to_json);

// ---- JSON ----

nlohmann::ordered_json summary_json(const MessageSummary& m);
nlohmann::ordered_json summaries_json(const std::vector<MessageSummary>& list);
// Compact JSON text of the list, [] when empty.
std::string write_message_summaries(const std::vector<MessageSummary>& list);
// The parts every message answer shares: the start of its object with the fields that name the
// message ({"account":…,"folder":…,"uid":N), and the sender (,"from_name":…,"from_addr":…),
// the sender's texts with runs of combining marks cut as write_page_text does.
void write_message_key(AnswerText& out, std::string_view account, std::string_view folder, uint32_t uid);
void write_sender(AnswerText& out, std::string_view name, std::string_view addr);
// A text of mail as a JSON string for the page: runs of combining marks cut (util/mark_runs.h).
// Names, addresses, subjects and bodies go through it; keys that come back (account, folder) not.
void write_page_text(AnswerText& out, std::string_view text);

// ---- answers written straight from the statement; the caller holds the db lock ----

// Append exactly the text write_message_summaries gives for the rows of list_messages or
// message_query, row by row, without building the list. A failure leaves a partial text that
// the caller drops; the error is the one the list function would return.
Status write_folder_list(Db& db, std::string_view account, std::string_view folder, AnswerText& out);
Status write_message_query(Db& db, std::string_view account, std::string_view folder, std::string_view q,
                           const std::vector<uint32_t>& hits, AnswerText& out);

// ---- queries; the caller holds the db lock ----

// The folder's stored, non-transient messages without a pending operation, newest first,
// the higher UID first among equal dates.
Result<std::vector<MessageSummary>> list_messages(Db& db, std::string_view account, std::string_view folder);

// Local matches of q (subject, sender, raw recipients; '%' and '_' dropped from q, ASCII case
// ignored) plus the rows whose UID is in `hits`, transient or not; newest first, at most 300.
Result<std::vector<MessageSummary>> message_query(Db& db, std::string_view account, std::string_view folder,
                                                  std::string_view q, const std::vector<uint32_t>& hits);
inline Result<std::vector<MessageSummary>> search_local(Db& db, std::string_view account, std::string_view folder,
                                                        std::string_view q) {
  return message_query(db, account, folder, q, {});
}
// q without '%' and '_'; nothing else changes.
std::string clean_search_text(std::string_view q);

// Unread messages of the inbox and user folders of one account.
Result<uint32_t> account_unread(Db& db, std::string_view account);
// One count per id, in the given order; a count that cannot be read is 0.
std::vector<std::pair<std::string, uint32_t>> unread_counts(Db& db, const std::vector<std::string>& account_ids);
// Unread count per folder key, only folders with unread mail.
Result<std::vector<std::pair<std::string, uint32_t>>> folder_unread(Db& db, std::string_view account);

// The stored source of a message; none when there is no row, the body was never fetched, or
// the read fails.
std::optional<std::string> stored_raw(Db& db, std::string_view account, std::string_view folder, uint32_t uid);

// ---- template definitions ----

namespace detail {
template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};
}  // namespace detail

template <class Reader>
auto collect_rows(Stmt& st, Reader read) {
  using T = typename detail::result_value<decltype(read(st))>::type;
  using Out = Result<std::vector<T>>;
  std::vector<T> rows;
  for (;;) {
    auto more = st.step();
    if (!more) return Out(more.error());
    if (!*more) break;
    auto row = read(st);
    if (!row) return Out(row.error());
    rows.push_back(std::move(row).value());
  }
  return Out(std::move(rows));
}

}  // namespace vrel::store
