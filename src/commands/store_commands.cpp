#include "commands/groups.h"
#include "state/accounts_access.h"
#include "store/contacts.h"
#include "store/folders.h"
#include "store/message_list.h"
#include "util/mark_runs.h"
#include "util/text.h"

namespace vrel {

namespace {

using nlohmann::ordered_json;

// Each command holds the db lock from preparing to the last row and answers after releasing
// it. The message lists write their rows straight into the answer text while they read them:
// a folder of a million rows is one text, never a list of records plus a tree plus a copy.

void list_messages(CommandCall& c) {
  auto& st = c.state();
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  AnswerText out = c.begin_answer();
  auto written = [&] {
    std::lock_guard lock(st.db_mu);
    return store::write_folder_list(st.db, account, folder, out);
  }();
  if (!written) return c.answer_error(written.error());
  c.finish_answer(std::move(out));
}

void search_local(CommandCall& c) {
  auto& st = c.state();
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  auto q = args.text("q");
  AnswerText out = c.begin_answer();
  auto written = [&] {
    std::lock_guard lock(st.db_mu);
    return store::write_message_query(st.db, account, folder, q, {}, out);
  }();
  if (!written) return c.answer_error(written.error());
  c.finish_answer(std::move(out));
}

void unread_counts(CommandCall& c) {
  auto& st = c.state();
  std::vector<std::pair<std::string, uint32_t>> counts;
  {
    // db first, then the account list: the order every thread keeps.
    std::lock_guard lock(st.db_mu);
    counts = store::unread_counts(st.db, account_ids(st));
  }
  auto out = ordered_json::object();
  for (auto& [id, n] : counts) out[id] = n;
  c.answer(out);
}

void folder_unread(CommandCall& c) {
  auto& st = c.state();
  auto account = c.args().text("account");
  auto counts = [&] {
    std::lock_guard lock(st.db_mu);
    return store::folder_unread(st.db, account);
  }();
  if (!counts) return c.answer_error(counts.error());
  auto out = ordered_json::object();
  for (auto& [key, n] : *counts) out[key] = n;
  c.answer(out);
}

void list_folders(CommandCall& c) {
  auto& st = c.state();
  auto account = c.args().text("account");
  auto rows = [&] {
    std::lock_guard lock(st.db_mu);
    return store::list_user_folders(st.db, account);
  }();
  if (!rows) return c.answer_error(rows.error());
  auto out = ordered_json::array();
  for (auto& [key, label] : *rows) out.push_back({{"key", key}, {"label", label}});
  c.answer(out);
}

void suggest_contacts(CommandCall& c) {
  auto& st = c.state();
  auto args = c.args();
  auto account = args.text("account");
  auto q = args.text("q");
  std::string_view trimmed = trim(q);
  // Runs on every keystroke; a blank field needs no database at all.
  if (trimmed.empty()) return c.answer(ordered_json::array());
  auto rows = [&] {
    std::lock_guard lock(st.db_mu);
    return store::suggest_contacts(st.db, account, store::clean_contact_query(trimmed));
  }();
  if (!rows) return c.answer_error(rows.error());
  auto out = ordered_json::array();
  // Names come from mail the user sent; cut a flood of accents in them as in every list.
  for (auto& s : *rows) out.push_back({{"name", cut_mark_runs(s.name)}, {"addr", cut_mark_runs(s.addr)}});
  c.answer(out);
}

}  // namespace

void register_store_commands(CommandTable& t) {
  t.add_sync("list_messages", list_messages);
  t.add_sync("search_local", search_local);
  t.add_sync("unread_counts", unread_counts);
  t.add_sync("folder_unread", folder_unread);
  t.add_sync("list_folders", list_folders);
  t.add_inline("suggest_contacts", suggest_contacts);
}

}  // namespace vrel
