#include "reading/attachments.h"

#include "files/disk.h"
#include "files/names.h"
#include "files/quarantine.h"
#include "mail/header_parse.h"
#include "mail/render.h"
#include "platform/open.h"
#include "sync/bodies.h"
#include "util/utf8.h"

namespace vrel {

namespace {

struct Taken {
  ForwardedPart part;
  FileOrigin origin;
};

// The attachment and where it came from; programs and scripts refused.
Result<Taken> take_attachment(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                              uint64_t index) {
  auto raw = fetch_body(state, account, folder, uid);
  if (!raw) return raw.error();
  auto part = attachment_of_raw(*raw, index);
  if (!part) return part.error();
  if (is_dangerous_attachment(part->name)) return AppError::input(DANGEROUS_ATTACHMENT_MESSAGE);
  Taken t{std::move(part).value(), {}};
  if (auto h = parse_header_section(*raw, /*want_date=*/false)) {
    if (!h->from.empty()) t.origin.from = h->from.front().addr;
    t.origin.subject = h->subject.value_or("");
    t.origin.message_id = h->message_id.value_or("");
  }
  return t;
}

}  // namespace

Status open_attachment_body(AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                            uint64_t index) {
  auto t = take_attachment(state, account, folder, uid, index);
  if (!t) return t.error();
  auto path = write_private_file(std::to_string(uid) + "-" + std::to_string(index), t->part.name, t->part.bytes);
  if (!path) return path.error();
  set_quarantine(*path, t->origin);
  if (auto s = open_with_default_app(utf8_lossy(path->string())); !s) return no_app_error();
  return {};
}

Result<std::string> save_attachment_body(AppState& state, const std::string& account, const std::string& folder,
                                         uint32_t uid, uint64_t index) {
  auto t = take_attachment(state, account, folder, uid, index);
  if (!t) return t.error();
  auto dir = download_folder();
  if (!dir) return AppError::other("Hittar inte mappen Hämtade filer.");
  auto name = save_with_free_name(*dir, t->part.name, t->part.bytes);
  if (!name) return name.error();
  set_quarantine(*dir / *name, t->origin);
  return name;
}

}  // namespace vrel
