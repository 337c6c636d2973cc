#include "store/queues.h"

namespace vrel::store {

Status make_queues_due(Db& db) {
  return db.exec(
      "UPDATE outbox SET send_after=0 WHERE status IN ('queued','waiting');\n"
      "UPDATE pending_ops SET run_after=0 WHERE status='queued';\n");
}

}  // namespace vrel::store
