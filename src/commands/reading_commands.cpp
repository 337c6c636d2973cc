#include "commands/groups.h"
#include "files/file_info.h"
#include "reading/attachments.h"
#include "reading/open_message.h"

namespace vrel {

namespace {

using nlohmann::ordered_json;

AsyncWriterBody open_message(CommandCall& c) {
  return [state = c.state_ptr(), m = read_message_args(c.args())](const CommandCall& call) -> Status {
    auto view = open_message_shared(state, m.account, m.folder, m.uid);
    if (!*view) return view->error();
    AnswerText out = call.begin_answer();
    write_message_view(out, **view);
    view.reset();  // the rendered message goes before the answer leaves (once no other open holds it)
    call.finish_answer(std::move(out));
    return {};
  };
}

// The message's arguments, then the attachment's index.
struct AttachmentArgs {
  MessageArgs m;
  uint64_t index;
};

AttachmentArgs attachment_args(const Args& args) { return {read_message_args(args), args.u64("index")}; }

AsyncBody open_attachment(CommandCall& c) {
  return [state = c.state_ptr(), a = attachment_args(c.args())]() -> Result<ordered_json> {
    if (auto s = open_attachment_body(*state, a.m.account, a.m.folder, a.m.uid, a.index); !s) return s.error();
    return ordered_json(nullptr);
  };
}

AsyncBody save_attachment(CommandCall& c) {
  return [state = c.state_ptr(), a = attachment_args(c.args())]() -> Result<ordered_json> {
    auto name = save_attachment_body(*state, a.m.account, a.m.folder, a.m.uid, a.index);
    if (!name) return name.error();
    return ordered_json(*name);
  };
}

ordered_json file_infos_json(const std::vector<FileInfo>& infos) {
  return ordered_json::parse(write_file_infos(infos));
}

AsyncBody pick_files(CommandCall& c) {
  std::shared_ptr<Shell> app = c.state().app;
  return [app]() -> Result<ordered_json> {
    if (!app) return file_infos_json({});
    return file_infos_json(pick_files_body(*app));
  };
}

void files_info(CommandCall& c) {
  auto paths = c.args().text_list("paths");
  std::vector<FileInfo> infos;
  infos.reserve(paths.size());
  for (const auto& p : paths) infos.push_back(file_info(p));
  c.answer(file_infos_json(infos));
}

}  // namespace

void register_reading_commands(CommandTable& t) {
  t.add_async_writer("open_message", open_message);
  t.add_async("open_attachment", open_attachment);
  t.add_async("save_attachment", save_attachment);
  t.add_async("pick_files", pick_files);
  t.add_sync("files_info", files_info);
}

}  // namespace vrel
