#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/args.h"
#include "commands/request.h"
#include "state/app_state.h"
#include "updater/updater.h"

namespace vrel {

// The managed states that commands take from the shell. `state` is registered by the setup hook
// before the page can send anything.
struct Managed {
  StatePtr state;
  std::shared_ptr<updater::PendingUpdate> pending = std::make_shared<updater::PendingUpdate>();
};

// A request being served: its arguments, the managed states and the answer handle.
class CommandCall {
 public:
  CommandCall(Request req, std::shared_ptr<Managed> managed) : req_(std::move(req)), managed_(std::move(managed)) {}

  const std::string& name() const { return req_.name; }
  Args args() const { return Args(req_.name, req_.args, req_.bytes_payload); }
  AppState& state() const;  // throws ArgError when not registered (the shell's own error)
  StatePtr state_ptr() const;
  const std::shared_ptr<Managed>& managed() const { return managed_; }

  void answer(const nlohmann::ordered_json& value) const;
  // For answers written straight into their text: append the JSON value to what
  // begin_answer() gives, then hand it to finish_answer().
  AnswerText begin_answer() const { return req_.responder->start_answer(); }
  void finish_answer(AnswerText text) const { req_.responder->finish_answer(std::move(text)); }
  void answer_error(const AppError& e) const;
  void answer_result(const Result<nlohmann::ordered_json>& r) const;
  void reject_text(const std::string& shell_text) const;  // the shell's plain-text errors

 private:
  Request req_;
  std::shared_ptr<Managed> managed_;
};

enum class CommandKind { Inline, Sync, Async };

// Inline and sync handlers read their arguments and answer before they return. An async
// handler reads its arguments and returns the blocking body, which runs on the blocking pool.
using InlineHandler = std::function<void(CommandCall&)>;
using AsyncBody = std::function<Result<nlohmann::ordered_json>()>;
using AsyncHandler = std::function<AsyncBody(CommandCall&)>;
// For large answers: the blocking body writes its success answer itself (begin_answer,
// finish_answer) and returns only a failure.
using AsyncWriterBody = std::function<Status(const CommandCall&)>;
using AsyncWriterHandler = std::function<AsyncWriterBody(CommandCall&)>;

struct CommandEntry {
  CommandKind kind;
  InlineHandler run;     // inline and sync
  AsyncHandler prepare;  // async
  AsyncWriterHandler prepare_writer = {};  // async, answer written by the body
};

class CommandTable {
 public:
  void add_inline(std::string name, InlineHandler h) { add(std::move(name), {CommandKind::Inline, std::move(h), {}}); }
  void add_sync(std::string name, InlineHandler h) { add(std::move(name), {CommandKind::Sync, std::move(h), {}}); }
  void add_async(std::string name, AsyncHandler h) { add(std::move(name), {CommandKind::Async, {}, std::move(h)}); }
  void add_async_writer(std::string name, AsyncWriterHandler h) {
    add(std::move(name), {CommandKind::Async, {}, {}, std::move(h)});
  }
  const CommandEntry* find(std::string_view name) const;

 private:
  void add(std::string name, CommandEntry e);
  std::unordered_map<std::string, CommandEntry> entries_;
};

// Every command the program offers today.
const CommandTable& command_table();

// true when the request was taken (answered, or to be answered by a started task); false when
// the name is not a command: the request is dropped unanswered and the shell answers
// "Command {} not found".
bool dispatch_command(const std::shared_ptr<Managed>& managed, Request&& req);
bool dispatch_command(const CommandTable& table, const std::shared_ptr<Managed>& managed, Request&& req);

// The shell's text for a name that is not a command.
std::string command_not_found_text(std::string_view name);

}  // namespace vrel
