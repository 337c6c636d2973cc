#include "shell/page_answers.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "shell/page_bridge.h"

namespace vrel {

std::string fetch_reply_text(std::string_view token, size_t length) {
  std::string out = R"({"ok":true,"fetch":")";
  out += token;
  out += R"(","length":)";
  out += std::to_string(length);
  out += "}";
  return out;
}

std::string new_answer_token() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for an answer token");
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) token += hex[b >> 4], token += hex[b & 15];
  return token;
}

std::optional<std::string> answer_token_for_uri(std::string_view uri) {
  auto path = asset_key_for_uri(uri);
  if (!path || path->rfind(kAnswerPath, 0) != 0) return std::nullopt;
  std::string token = path->substr(kAnswerPath.size());
  if (token.size() != 32) return std::nullopt;
  for (char c : token)
    if (!g_ascii_isxdigit(c) || g_ascii_isupper(c)) return std::nullopt;
  return token;
}

std::string PageAnswers::put(std::shared_ptr<AnswerText> text, size_t skip, Clock::time_point now) {
  std::string token;
  do token = new_answer_token();
  while (entries_.count(token));
  entries_.emplace(token, Entry{std::move(text), skip, now + kFetchedAnswerLife});
  return token;
}

std::optional<PageAnswers::Entry> PageAnswers::take(std::string_view token, Clock::time_point now) {
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  entries_.erase(it);
  if (now >= e.expires) return std::nullopt;
  return e;
}

bool PageAnswers::drop_expired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
  return !entries_.empty();
}

}  // namespace vrel
