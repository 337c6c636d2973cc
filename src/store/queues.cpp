#include "store/queues.h"

namespace vrel::store {

Status make_queues_due(Db& db) {
  // Separate statements: the operations are made due even when the outbox update fails.
  auto outbox = db.exec("UPDATE outbox SET send_after=0 WHERE status IN ('queued','waiting');");
  auto ops = db.exec("UPDATE pending_ops SET run_after=0 WHERE status='queued';");
  if (!outbox) return outbox;
  return ops;
}

}  // namespace vrel::store
