#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "updater/error.h"

namespace vrel::updater {

struct FetchLimits {
  long total_timeout_ms = 0;    // 0: no bound on the whole transfer
  long connect_timeout_ms = 0;  // connection and TLS set-up
  long low_speed_bytes = 0;     // with low_speed_seconds: give up on a stalled transfer
  long low_speed_seconds = 0;
  size_t max_bytes = 0;         // a larger body is refused
};

// Called for every received chunk: its length and the announced length (0 when none).
using ChunkCallback = std::function<void(size_t length, uint64_t announced)>;

// GET over HTTPS only, for the first request and every redirect, with certificate and host
// name checks. SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots when set, as for the rest
// of the program's TLS. A status outside 2xx is a failure that names it.
Outcome<std::string> https_get(const std::string& url, const char* accept, const FetchLimits& limits,
                               const ChunkCallback& on_chunk = {});

bool is_https_url(const std::string& url);

}  // namespace vrel::updater
