#pragma once
#include <cstdint>
#include <string>

namespace vrel {

// What the shell does when the page's web process has ended.
enum class PageRecovery {
  Nothing,       // we ended it ourselves (shut-down), or the plain message is shown already
  ReloadPage,    // load the page again; it says so and puts back an unsent message
  PlainMessage,  // the page ended again soon after a reload: a fixed message instead, no loop
};

// How long after a reload a second end counts as the same fault (30 s: a page that cannot
// start, or that falls over on what it restores, ends well within it; a later end is a new
// fault, reached by something the user did, and gets a reload of its own).
inline constexpr int64_t kReloadWindowMs = 30'000;

// asked: the process ended because the program asked for it (shut-down, WebKit's own API).
// since_last_ms: time since the last reload or plain message, or a negative value when there was
// none. message_shown: the window shows the plain message now.
PageRecovery choose_page_recovery(bool asked, int64_t since_last_ms, int64_t window_ms, bool message_shown);

// The address the page is loaded from again after its process ended; the page reads the mark and
// says once that the window was reloaded.
std::string reloaded_page_uri(const std::string& page_uri);
inline constexpr const char* kReloadedMark = "omladdad";

// The plain message shown when the page keeps ending: a static document without script, in
// Swedish, with a link that loads the page once more, with the reload mark, when the user asks.
std::string plain_page_message(const std::string& page_uri);

// The web process's memory limit in megabytes for a machine of `ram_mb` megabytes of memory: a
// quarter of it, at least 1024 and at most 2048.
unsigned web_memory_limit_mb(uint64_t ram_mb);

}  // namespace vrel
