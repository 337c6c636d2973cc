#include "commands/groups.h"
#include "sync/older_mail.h"
#include "sync/pending_ops.h"
#include "sync/search.h"

namespace vrel {

namespace {

using nlohmann::ordered_json;

void answer_id(CommandCall& c, const Result<int64_t>& id) {
  if (!id) return c.answer_error(id.error());
  c.answer(*id);
}

void move_message(CommandCall& c) {
  auto args = c.args();
  auto m = read_message_args(args);
  auto dest = args.text("dest");
  answer_id(c, enqueue_op(c.state(), m.account, m.folder, m.uid, dest));
}

void move_to_inbox(CommandCall& c) {
  auto m = read_message_args(c.args());
  answer_id(c, enqueue_move_to_inbox(c.state(), m.account, m.folder, m.uid));
}

void trash_message(CommandCall& c) {
  auto m = read_message_args(c.args());
  answer_id(c, enqueue_trash(c.state(), m.account, m.folder, m.uid));
}

// The answer is written straight from the rows into its text, like the local lists.
AsyncWriterBody search_server(CommandCall& c) {
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  auto q = args.text("q");
  return [state = c.state_ptr(), account, folder, q](const CommandCall& call) -> Status {
    auto hits = search_server_hits(*state, account, folder, q);
    if (!hits) return hits.error();
    AnswerText out = call.begin_answer();
    {
      std::lock_guard lock(state->db_mu);
      if (auto w = store::write_message_query(state->db, account, folder, q, *hits, out); !w) return w.error();
    }
    call.finish_answer(std::move(out));
    return {};
  };
}

AsyncBody load_more(CommandCall& c) {
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  return [state = c.state_ptr(), account, folder]() -> Result<ordered_json> {
    auto n = load_more_body(*state, account, folder);
    if (!n) return n.error();
    return ordered_json(*n);
  };
}

AsyncBody refresh(CommandCall& c) {
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  return [state = c.state_ptr(), account, folder]() -> Result<ordered_json> {
    if (auto s = refresh_body(*state, account, folder); !s) return s.error();
    return ordered_json(nullptr);
  };
}

}  // namespace

void register_sync_commands(CommandTable& t) {
  t.add_sync("move_message", move_message);
  t.add_sync("move_to_inbox", move_to_inbox);
  t.add_sync("trash_message", trash_message);
  t.add_async_writer("search_server", search_server);
  t.add_async("load_more", load_more);
  t.add_async("refresh", refresh);
}

}  // namespace vrel
