#include "commands/groups.h"
#include "platform/open.h"
#include "store/pending_ops.h"
#include "util/text.h"

namespace vrel {

namespace {

void undo_op(CommandCall& c) {
  auto& st = c.state();
  auto id = c.args().i64("id");
  Result<bool> r = [&]() -> Result<bool> {
    std::lock_guard lock(st.db_mu);
    return store::delete_queued_op(st.db, id);
  }();
  if (!r) return c.answer_error(r.error());
  c.answer(*r);
}

void open_url(CommandCall& c) {
  auto url = c.args().text("url");
  std::string trimmed(trim(url));
  // Only web links leave the program; mail, file and script links are refused.
  if (!starts_with_ascii_ci(trimmed, "http://") && !starts_with_ascii_ci(trimmed, "https://"))
    return c.answer_error(AppError::input("Länken kan inte öppnas."));
  if (auto s = open_with_default_app(trimmed); !s)
    return c.answer_error(AppError::other("Webbläsaren kunde inte öppnas."));
  c.answer(nullptr);
}

void wake_sync(CommandCall& c) {
  c.state().wake.store(true);
  c.answer(nullptr);
}

void set_active(CommandCall& c) {
  auto& st = c.state();
  auto args = c.args();
  auto account = args.text("account");
  auto folder = args.text("folder");
  {
    std::lock_guard lock(st.active_mu);
    st.active = {std::move(account), std::move(folder)};
  }
  c.answer(nullptr);
}

void is_online(CommandCall& c) { c.answer(c.state().online.load()); }

}  // namespace

void register_inline_commands(CommandTable& t) {
  t.add_inline("undo_op", undo_op);
  t.add_inline("open_url", open_url);
  t.add_inline("wake_sync", wake_sync);
  t.add_inline("set_active", set_active);
  t.add_sync("is_online", is_online);
}

}  // namespace vrel
