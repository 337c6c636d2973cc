#include "reading/open_message.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>

#include "core/thread_pool.h"
#include "reading/late_release.h"
#include "store/message_list.h"
#include "store/opened_rows.h"
#include "sync/bodies.h"
#include "sync/mark_read.h"
#include "util/fault_point.h"

namespace vrel {

Result<MessageView> open_message_body(const StatePtr& state, const std::string& account, const std::string& folder,
                                      uint32_t uid) {
  MessageView view{account, folder, uid, {}, 0, false};
  {
    auto raw = fetch_body(*state, account, folder, uid);
    if (!raw) return raw.error();
    std::optional<ParsedMessage> parsed;
    // The message's pictures are bounded by the memory limit of the web view that shows them.
    const unsigned web_memory_mb = state->app ? state->app->web_memory_limit_mb() : SMALLEST_WEB_MEMORY_MB;
    auto rendered = render_message(*raw, &parsed, message_picture_pixel_limit(web_memory_mb));
    if (!rendered) return rendered.error();
    view.rendered = std::move(rendered).value();
    release_parsed_later(std::move(parsed), std::move(*raw));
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

// Opens under way, by message; the first caller does the work, later ones wait for it.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const Result<MessageView>> result;  // set once, when the open has ended
};
using FlightKey = std::tuple<const AppState*, std::string, std::string, uint32_t>;
std::mutex g_flights_mu;
std::map<FlightKey, std::shared_ptr<Flight>> g_flights;

}  // namespace

namespace {

using SharedView = std::shared_ptr<const Result<MessageView>>;

// The answer of an open that broke off, made once: giving it needs nothing that can fail at a
// moment when something already has.
const SharedView& broken_open() {
  static const SharedView broken =
      std::make_shared<const Result<MessageView>>(AppError::other(std::string(INTERNAL_ERROR_MESSAGE)));
  return broken;
}

// The leader's promise to those waiting: however the open ends, its flight leaves the map and
// carries an answer, so no open of the message ever waits for one that has ended.
class Landing {
 public:
  Landing(FlightKey key, std::shared_ptr<Flight> flight) : key_(std::move(key)), flight_(std::move(flight)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    if (!landed_) land(broken_open());
  }
  const SharedView& land(const SharedView& result) noexcept {
    landed_ = true;
    {
      std::lock_guard lock(g_flights_mu);
      g_flights.erase(key_);  // an open after this one starts afresh
    }
    {
      std::lock_guard lock(flight_->mu);
      flight_->result = result;
    }
    flight_->cv.notify_all();
    return result;
  }

 private:
  FlightKey key_;
  std::shared_ptr<Flight> flight_;
  bool landed_ = false;
};

}  // namespace

SharedView open_message_shared(const StatePtr& state, const std::string& account, const std::string& folder,
                               uint32_t uid) {
  (void)broken_open();  // made before any flight exists, so a failure here leaves none behind
  FlightKey k{state.get(), account, folder, uid};
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(g_flights_mu);
    auto& slot = g_flights[k];
    if (!slot) slot = std::make_shared<Flight>(), leader = true;
    flight = slot;
  }
  if (!leader) {
    fault_point("open-joined");
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->result != nullptr; });
    return flight->result;
  }
  // Those waiting get, when the body throws, the failure the command itself answers for a body
  // that broke off; the throw goes on to the command.
  Landing landing(std::move(k), flight);
  fault_point("open-started");
  auto answer = open_message_body(state, account, folder, uid);
  fault_point("open-answered");
  return landing.land(std::make_shared<const Result<MessageView>>(std::move(answer)));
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
    store::write_page_text(out, list[i].name);
    out += ",\"addr\":";
    store::write_page_text(out, list[i].addr);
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
    store::write_page_text(out, a.name);
    out += ",\"mime\":";
    store::write_page_text(out, a.mime);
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
  store::write_page_text(out, r.subject);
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
  store::write_page_text(out, r.text);
  out += ',';
  write_attachment_infos(out, r.attachments);
  out += ",\"answered\":";
  out += v.answered ? "true" : "false";
  out += '}';
}

}  // namespace vrel
