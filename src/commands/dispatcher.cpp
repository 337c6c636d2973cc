#include "commands/dispatcher.h"

#include "commands/groups.h"
#include "core/thread_pool.h"

namespace vrel {

namespace {
std::string compact(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

AppState& CommandCall::state() const { return *state_ptr(); }

StatePtr CommandCall::state_ptr() const {
  if (!managed_ || !managed_->state)
    throw ArgError("state not managed for field `state` on command `" + req_.name +
                   "`. You must call `.manage()` before using this command");
  return managed_->state;
}

void CommandCall::answer(const nlohmann::ordered_json& value) const { req_.responder->resolve(compact(value)); }

void CommandCall::answer_error(const AppError& e) const { req_.responder->reject(compact(write_app_error(e))); }

void CommandCall::answer_result(const Result<nlohmann::ordered_json>& r) const {
  if (r.ok())
    answer(r.value());
  else
    answer_error(r.error());
}

void CommandCall::reject_text(const std::string& shell_text) const {
  req_.responder->reject(compact(nlohmann::ordered_json(shell_text)));
}

void CommandTable::add(std::string name, CommandEntry e) { entries_[std::move(name)] = std::move(e); }

const CommandEntry* CommandTable::find(std::string_view name) const {
  // Every command name is 7 to 16 bytes long; anything else is not worth a lookup.
  if (name.size() < 7 || name.size() > 16) return nullptr;
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_outbox_commands(t);
    register_inline_commands(t);
    register_account_commands(t);
    register_store_commands(t);
    register_sync_commands(t);
    register_setup_commands(t);
    register_update_commands(t);
    register_reading_commands(t);
    register_desktop_commands(t);
    return t;
  }();
  return table;
}

// The task reads its arguments (prepare), then runs the blocking body (finish): an argument
// error answers its text, anything else thrown answers the internal error and the program goes on.
template <typename Prepare, typename Finish>
void submit_guarded(const std::shared_ptr<CommandCall>& call, Prepare prepare, Finish finish) {
  BlockingPool::instance().submit([call, prepare, finish] {
    decltype(prepare(*call)) body;
    try {
      body = prepare(*call);
    } catch (const ArgError& e) {
      call->reject_text(e.what());
      return;
    } catch (...) {
      call->answer_error(AppError::other(std::string(INTERNAL_ERROR_MESSAGE)));
      return;
    }
    try {
      finish(*call, body);
    } catch (...) {
      call->answer_error(AppError::other(std::string(INTERNAL_ERROR_MESSAGE)));
    }
  });
}

std::string command_not_found_text(std::string_view name) {
  std::string s = "Command ";
  s += name;
  s += " not found";
  return s;
}

bool dispatch_command(const std::shared_ptr<Managed>& managed, Request&& req) {
  return dispatch_command(command_table(), managed, std::move(req));
}

bool dispatch_command(const CommandTable& table, const std::shared_ptr<Managed>& managed, Request&& req) {
  const CommandEntry* entry = table.find(req.name);
  if (!entry) return false;

  if (entry->kind != CommandKind::Async) {
    CommandCall call(std::move(req), managed);
    try {
      entry->run(call);
    } catch (const ArgError& e) {
      call.reject_text(e.what());
    } catch (...) {
      call.answer_error(AppError::other(std::string(INTERNAL_ERROR_MESSAGE)));
    }
    return true;
  }

  auto call = std::make_shared<CommandCall>(std::move(req), managed);
  if (entry->prepare_writer) {
    submit_guarded(call, entry->prepare_writer, [](CommandCall& c, AsyncWriterBody& body) {
      if (auto s = body(c); !s) c.answer_error(s.error());
    });
  } else {
    submit_guarded(call, entry->prepare, [](CommandCall& c, AsyncBody& body) { c.answer_result(body()); });
  }
  return true;
}

}  // namespace vrel
