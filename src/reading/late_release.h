#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "mail/render.h"

namespace vrel {

// Freeing the parsed form of a mail with tens of thousands of parts takes about a quarter of
// its reading; nobody needs to wait for it. From this many attachments on, or this many bytes,
// the parsed message and then its raw bytes are freed on a thread of their own, which then
// gives the memory the C library keeps free back to the system (what GMime built for a mail of a
// million parts is over a gigabyte, spread over the heap where freeing alone leaves it taken).
inline constexpr size_t kLateReleaseParts = 1'000;
inline constexpr size_t kLateReleaseBytes = 1u << 20;
// At most this many such frees run at a time; past that the caller frees the message itself,
// so quick openings of several large mails never hold more than a few of them.
inline constexpr int kLateReleasesAtOnce = 2;

// Frees `parsed` and then `raw` (which it reads in place): later on a thread of its own when
// the message is large, else at once. True when the work went to a thread.
bool release_parsed_later(std::optional<ParsedMessage>&& parsed, std::string&& raw);

// The frees handed to threads that have not ended yet (the memory given back included).
int late_releases_running();

}  // namespace vrel
