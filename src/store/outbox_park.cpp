#include "store/outbox_park.h"

namespace vrel::store {

Status release_parked_outbox(Db& db, std::string_view account) {
  auto st = db.cached("UPDATE outbox SET status='queued', error='', send_after=0 WHERE account=?1 AND status='password'");
  if (!st) return st.error();
  (*st)->bind(1, account);
  auto r = (*st)->run();
  (*st)->reset();
  return r;
}

}  // namespace vrel::store
