#include "outbox/drafts.h"

#include <set>

#include "files/disk.h"
#include "files/names.h"
#include "mail/outgoing.h"
#include "mail/recipients.h"
#include "mail/render.h"
#include "outbox/build.h"
#include "state/events.h"
#include "store/sync_rows.h"
#include "sync/bodies.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "util/clock.h"
#include "util/text.h"

namespace vrel {

Status save_draft_body(AppState& state, const Compose& compose) {
  auto built = build_outgoing(state, compose, true);
  if (!built) return built.error();

  Status stored = with_connection(state, compose.account, ConnectionKind::Interactive, [&](ImapConnection& c) -> Status {
    auto box = mailbox_for_folder_key(state, compose.account, "drafts");
    if (!box) return AppError::other(std::string(NO_DRAFTS_FOLDER_MESSAGE));
    if (auto s = append_message(c, *box, built->raw, true); !s) return s;
    // The old draft goes only once the new one is safe; a failure leaves both.
    if (compose.draft_uid) (void)delete_on_server(c, *box, *compose.draft_uid);
    return {};
  });
  if (!stored) return stored;

  if (compose.draft_uid) {
    std::lock_guard lock(state.db_mu);
    (void)store::delete_message(state.db, compose.account, "drafts", *compose.draft_uid);
  }
  auto changed = sync_folder(state, compose.account, "drafts");
  if (changed && *changed) emit_mail_changed(state, compose.account, "drafts");
  return {};
}

std::optional<std::string> html_inside_wrapper(std::string_view html) {
  const auto mark = html.find("class=\"vrel-body\"");
  if (mark == std::string_view::npos) return std::nullopt;
  const auto gt = html.find('>', mark);
  if (gt == std::string_view::npos) return std::nullopt;
  const size_t start = gt + 1;
  const auto end = html.rfind(html_body_suffix);
  if (end == std::string_view::npos || end < start) return std::nullopt;
  return std::string(html.substr(start, end - start));
}

namespace {

// Two attachments may clean to the same name; the later ones are numbered so that each keeps
// a file of its own.
std::string unique_name(const std::string& wanted, std::set<std::string>& taken) {
  std::string name = safe_file_name(wanted);
  if (taken.insert(name).second) return name;
  auto [stem, ext] = split_extension(name);
  for (int n = 2;; ++n) {
    std::string candidate = fit_file_name(stem, " (" + std::to_string(n) + ")" + ext);
    if (taken.insert(candidate).second) return candidate;
  }
}

}  // namespace

Result<Compose> draft_to_compose_body(AppState& state, const std::string& account, uint32_t uid) {
  auto raw = fetch_body(state, account, "drafts", uid);
  if (!raw) return raw.error();
  // The draft's pictures are drawn in the same web view as a message's, within its limit.
  const unsigned web_memory_mb = state.app ? state.app->web_memory_limit_mb() : SMALLEST_WEB_MEMORY_MB;
  auto rendered = render_message(*raw, nullptr, message_picture_pixel_limit(web_memory_mb));
  if (!rendered) return rendered.error();

  Compose c;
  c.account = account;
  if (!rendered->attachments.empty()) {
    const std::string sub = "utkast-" + std::to_string(uid) + "-" + std::to_string(now_secs());
    std::set<std::string> taken;
    std::optional<AppError> failed;
    // A second parse that fails leaves the list empty; that is no error.
    if (auto parsed = ParsedMessage::parse(*raw)) {
      attachment_list(*parsed, [&](ForwardedPart&& part) {
        auto path = write_private_file(sub, unique_name(part.name, taken), part.bytes);
        if (!path) {
          failed = path.error();
          return false;
        }
        c.attachments.push_back(path->string());
        return true;
      });
    }
    if (failed) return *failed;
  }
  c.to = join_addresses(rendered->to);
  c.cc = join_addresses(rendered->cc);
  c.subject = rendered->subject;
  // Written with LF in the compose view; the message carries CR LF.
  c.body = lf_line_ends(rendered->text);
  if (rendered->html) c.body_html = html_inside_wrapper(*rendered->html);
  c.draft_uid = uid;
  return c;
}

}  // namespace vrel
