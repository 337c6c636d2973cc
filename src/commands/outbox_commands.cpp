#include "commands/compose_arg.h"
#include "commands/groups.h"
#include "outbox/drafts.h"
#include "outbox/queue.h"

namespace vrel {

namespace {

using nlohmann::ordered_json;

AsyncBody send_email(CommandCall& c) {
  Compose compose = read_compose_argument(c.args());
  return [state = c.state_ptr(), compose]() -> Result<ordered_json> {
    auto id = send_email_body(*state, compose);
    if (!id) return id.error();
    return ordered_json(*id);
  };
}

void outbox_list_command(CommandCall& c) {
  auto items = outbox_list(c.state());
  if (!items) return c.answer_error(items.error());
  c.answer(outbox_items_json(*items));
}

void retry_send_command(CommandCall& c) {
  auto id = c.args().i64("id");
  auto s = retry_send(c.state(), id);
  if (!s) return c.answer_error(s.error());
  c.answer(nullptr);
}

void cancel_send_command(CommandCall& c) {
  auto id = c.args().i64("id");
  auto taken = cancel_send(c.state(), id);
  if (!taken) return c.answer_error(taken.error());
  if (!*taken) return c.answer(nullptr);
  c.answer(compose_to_json(**taken));
}

void discard_send_command(CommandCall& c) {
  auto id = c.args().i64("id");
  auto gone = discard_send(c.state(), id);
  if (!gone) return c.answer_error(gone.error());
  c.answer(*gone);
}

AsyncBody save_draft(CommandCall& c) {
  Compose compose = read_compose_argument(c.args());
  return [state = c.state_ptr(), compose]() -> Result<ordered_json> {
    if (auto s = save_draft_body(*state, compose); !s) return s.error();
    return ordered_json(nullptr);
  };
}

AsyncBody draft_to_compose(CommandCall& c) {
  auto args = c.args();
  auto account = args.text("account");
  auto uid = args.u32("uid");
  return [state = c.state_ptr(), account, uid]() -> Result<ordered_json> {
    auto compose = draft_to_compose_body(*state, account, uid);
    if (!compose) return compose.error();
    return compose_to_json(*compose);
  };
}

}  // namespace

void register_outbox_commands(CommandTable& t) {
  t.add_async("send_email", send_email);
  t.add_sync("outbox_list", outbox_list_command);
  t.add_sync("retry_send", retry_send_command);
  t.add_sync("cancel_send", cancel_send_command);
  t.add_sync("discard_send", discard_send_command);
  t.add_async("save_draft", save_draft);
  t.add_async("draft_to_compose", draft_to_compose);
}

}  // namespace vrel
