#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer_text.h"

namespace vrel {

// Answers longer than this go to the page as a fetch of our scheme: a JavaScript string made
// here would hold the text once more (twice over once any character is outside Latin-1), and
// WebKit copies it again to send it on. Shorter ones ride in the message reply.
inline constexpr size_t kFetchedAnswerAbove = 64 * 1024;

// An answer that was not fetched in this time is dropped.
inline constexpr std::chrono::seconds kFetchedAnswerLife{60};

// The address path an answer is fetched from: "/answer/" and its token.
inline constexpr std::string_view kAnswerPath = "/answer/";

// A reply given while WebKit holds no script context for the page's messages goes to the page
// as the reply's error text after this mark; the page's interface reads it as the reply itself.
inline constexpr std::string_view kContextlessReplyMark = "vrel-reply:";

// The reply that tells the page's interface to fetch the answer of `length` bytes with this token.
std::string fetch_reply_text(std::string_view token, size_t length);

// 32 lower-case hex digits from the system's random source.
std::string new_answer_token();

// The token of an answer address ("vrel://main/answer/<token>"), or nothing for any other.
std::optional<std::string> answer_token_for_uri(std::string_view uri);

// Long answers waiting for the page to fetch them, each under a token that cannot be guessed.
// Each is handed out once; main thread only.
class PageAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  // One answer: the JSON value is `text` from byte `skip` on.
  struct Entry {
    std::shared_ptr<AnswerText> text;
    size_t skip = 0;
    Clock::time_point expires;
  };

  // Keeps the answer and gives its token.
  std::string put(std::shared_ptr<AnswerText> text, size_t skip, Clock::time_point now = Clock::now());
  // The answer for a token, removed; nothing when unknown, taken already or expired.
  std::optional<Entry> take(std::string_view token, Clock::time_point now = Clock::now());
  // Drops the answers whose time is over; true while any are left.
  bool drop_expired(Clock::time_point now = Clock::now());
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vrel
