/*
 * Counts deliveries in flight under one mutex, which also guards the closed flag. enter and
 * close_if_idle therefore cannot interleave: either the delivery is counted first and closing is
 * refused, or the gate closes first and enter answers false.
 */
#include "outbox/delivery_gate.h"

namespace vrel {

bool DeliveryGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void DeliveryGate::leave() {
  std::lock_guard lock(mu_);
  if (in_flight_ > 0) --in_flight_;
}

bool DeliveryGate::close_if_idle() {
  std::lock_guard lock(mu_);
  if (in_flight_ > 0) return false;
  closed_ = true;
  return true;
}

void DeliveryGate::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

size_t DeliveryGate::in_flight() {
  std::lock_guard lock(mu_);
  return in_flight_;
}

void DeliveryGate::reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

DeliveryGate& delivery_gate() {
  static DeliveryGate gate;
  return gate;
}

bool DeliveryTicket::enter() {
  if (entered_) return true;
  entered_ = delivery_gate().enter();
  return entered_;
}

void DeliveryTicket::leave() {
  if (!entered_) return;
  // Cleared before the gate is told, so the destructor after an explicit leave does not lower the
  // count twice.
  entered_ = false;
  delivery_gate().leave();
}

}  // namespace vrel
