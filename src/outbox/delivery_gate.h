#pragma once
#include <cstddef>
#include <mutex>

namespace vrel {

// From the moment a message and its final dot are written until its answer is recorded, a stop
// of the program would leave a message the server may have taken still queued, and it would go
// out again at the next start. Quitting therefore waits for such messages, and once it has
// decided to end the program no message is written any more.
class DeliveryGate {
 public:
  // Asked just before a message and its end are written; false once the gate is closed.
  bool enter();
  // The message's answer is recorded (or it never got past its end).
  void leave();
  // Closes the gate when no message is past its end; answers whether it closed.
  bool close_if_idle();
  // Closes the gate whatever is in flight (the quit's time is up).
  void close();
  // How many messages are past their end and not yet recorded.
  size_t in_flight();
  // Opens it again (for tests that quit more than once in one process).
  void reopen();

 private:
  std::mutex mu_;
  size_t in_flight_ = 0;
  bool closed_ = false;
};

DeliveryGate& delivery_gate();

// One message's passage through the gate: entered at most once, left when destroyed at the
// latest.
class DeliveryTicket {
 public:
  DeliveryTicket() = default;
  DeliveryTicket(const DeliveryTicket&) = delete;
  DeliveryTicket& operator=(const DeliveryTicket&) = delete;
  ~DeliveryTicket() { leave(); }

  bool enter();
  void leave();

 private:
  bool entered_ = false;
};

}  // namespace vrel
