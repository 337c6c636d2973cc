#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vrel {

// The purpose of an IMAP connection; each account keeps one cached connection per kind.
enum class ConnectionKind { Interactive, Sync, Background };

struct ConnectionSlot;  // defined with the connection pattern

// Map from (account id, kind) to a slot shared by reference count. The mutex is held only
// for the map lookup, never across network work.
struct ConnectionCache {
  std::mutex mu;
  std::map<std::pair<std::string, ConnectionKind>, std::shared_ptr<ConnectionSlot>> slots;
};

}  // namespace vrel
