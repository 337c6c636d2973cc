#include "reading/open_message.h"

#include "core/thread_pool.h"
#include "store/message_list.h"
#include "store/opened_rows.h"
#include "sync/bodies.h"
#include "sync/mark_read.h"

namespace vrel {

Result<MessageView> open_message_body(const StatePtr& state, const std::string& account, const std::string& folder,
                                      uint32_t uid) {
  MessageView view{account, folder, uid, {}, 0, false};
  {
    auto raw = fetch_body(*state, account, folder, uid);
    if (!raw) return raw.error();
    auto rendered = render_message(*raw);
    if (!rendered) return rendered.error();
    view.rendered = std::move(rendered).value();
  }  // the raw copy goes before the answer is built

  std::optional<store::MessageSummary> row;
  {
    std::lock_guard lock(state->db_mu);
    auto r = store::opened_message_row(state->db, account, folder, uid);
    if (!r) return r.error();
    row = std::move(r).value();
  }
  if (row && !row->seen) {
    {
      std::lock_guard lock(state->db_mu);
      (void)store::mark_seen_locally(state->db, account, folder, uid);  // the answer stands without it
    }
    if (!spawn_detached([state, account, folder, uid] { mark_read_on_server(state, account, folder, uid); }))
      return AppError::other(std::string(INTERNAL_ERROR_MESSAGE));
  }
  view.date = row ? row->date : view.rendered.date.value_or(0);
  view.answered = row ? row->answered : false;
  return view;
}

namespace {
void key(AnswerText& out, const char* k) {
  out += '"';
  out += k;
  out += "\":";
}
}  // namespace

void write_address_list(AnswerText& out, const char* k, const std::vector<AddressEntry>& list) {
  key(out, k);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, list[i].name);
    out += ",\"addr\":";
    append_json_string(out, list[i].addr);
    out += '}';
  }
  out += ']';
}

void write_attachment_infos(AnswerText& out, const std::vector<AttachmentInfo>& list) {
  key(out, "attachments");
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    if (i) out += ',';
    out += "{\"index\":";
    out.append_uint(a.index);
    out += ",\"name\":";
    append_json_string(out, a.name);
    out += ",\"mime\":";
    append_json_string(out, a.mime);
    out += ",\"size\":";
    out.append_uint(a.size);
    out += ",\"image\":";
    if (a.image) append_json_string(out, *a.image);
    else out += "null";
    out += ",\"dangerous\":";
    out += a.dangerous ? "true" : "false";
    out += '}';
  }
  out += ']';
}

void write_message_view(AnswerText& out, const MessageView& v) {
  const auto& r = v.rendered;
  store::write_message_key(out, v.account, v.folder, v.uid);
  out += ",\"subject\":";
  append_json_string(out, r.subject);
  store::write_sender(out, r.from_name, r.from_addr);
  out += ',';
  write_address_list(out, "reply_to", r.reply_to);
  out += ',';
  write_address_list(out, "to", r.to);
  out += ',';
  write_address_list(out, "cc", r.cc);
  out += ",\"date\":";
  out.append_int(v.date);
  out += ",\"html\":";
  if (r.html) append_json_string(out, *r.html);
  else out += "null";
  out += ",\"text\":";
  append_json_string(out, r.text);
  out += ',';
  write_attachment_infos(out, r.attachments);
  out += ",\"answered\":";
  out += v.answered ? "true" : "false";
  out += '}';
}

}  // namespace vrel
