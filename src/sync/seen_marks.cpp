#include "sync/seen_marks.h"

#include <map>
#include <mutex>
#include <tuple>

namespace vrel {

namespace {

struct Mark {
  int in_flight = 0;          // marks still on their way
  uint64_t stored_at = 0;     // point at which the last one was stored (0: none yet)
  int unread_views = 0;       // views opened after that which still showed the message unread
};

// A server may publish a stored flag a little late; the second such view is the server's word.
constexpr int kUnreadViewsBelieved = 2;

using Key = std::tuple<const AppState*, std::string, std::string, uint32_t>;

struct Marks {
  std::mutex mu;
  std::map<Key, Mark> marks;
  uint64_t clock = 0;
};

Marks& marks() {
  static Marks m;
  return m;
}

}  // namespace

void seen_mark_started(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid) {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  ++m.marks[{&state, account, folder, uid}].in_flight;
}

void seen_mark_finished(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                        bool stored) {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  auto it = m.marks.find({&state, account, folder, uid});
  if (it == m.marks.end()) return;
  Mark& mark = it->second;
  if (mark.in_flight > 0) --mark.in_flight;
  if (stored) mark.stored_at = ++m.clock;
  if (mark.in_flight == 0 && mark.stored_at == 0) m.marks.erase(it);
}

uint64_t seen_marks_now() {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  return m.clock;
}

bool seen_marks_stored_since(const AppState& state, const std::string& account, const std::string& folder,
                             uint64_t point) {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  for (auto it = m.marks.lower_bound({&state, account, folder, 0}); it != m.marks.end(); ++it) {
    const auto& [s, a, f, uid] = it->first;
    if (s != &state || a != account || f != folder) break;
    if (it->second.stored_at > point) return true;
  }
  return false;
}

bool keep_local_seen(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid,
                     uint64_t selected_at) {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  auto it = m.marks.find({&state, account, folder, uid});
  if (it == m.marks.end()) return false;
  Mark& mark = it->second;
  if (mark.in_flight > 0 || mark.stored_at > selected_at) return true;
  if (++mark.unread_views < kUnreadViewsBelieved) return true;
  m.marks.erase(it);  // unread in a later round as well: that is the server's truth
  return false;
}

void seen_mark_shown(const AppState& state, const std::string& account, const std::string& folder, uint32_t uid) {
  auto& m = marks();
  std::lock_guard lock(m.mu);
  auto it = m.marks.find({&state, account, folder, uid});
  if (it != m.marks.end() && it->second.in_flight == 0) m.marks.erase(it);
}

}  // namespace vrel
