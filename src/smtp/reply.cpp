#include "smtp/reply.h"

namespace vrel::smtp {

std::string SmtpReply::text() const {
  std::string s;
  for (const auto& l : lines) {
    if (!s.empty()) s += ' ';
    s += l;
  }
  return s;
}

int reply_code_of(std::string_view line) {
  if (line.size() < 3) return -1;
  if (line[0] < '2' || line[0] > '5') return -1;
  if (line[1] < '0' || line[1] > '9' || line[2] < '0' || line[2] > '9') return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

ReplyParser::Step ReplyParser::feed(std::string_view line) {
  int code = reply_code_of(line);
  if (code < 0) {
    error_ = "the server's reply does not start with a reply code";
    reply_ = {};
    return Step::Error;
  }
  bool last;
  if (line.size() == 3) {
    last = true;
  } else if (line[3] == ' ') {
    last = true;
  } else if (line[3] == '-') {
    last = false;
  } else {
    error_ = "the server's reply code is not followed by a space or a hyphen";
    reply_ = {};
    return Step::Error;
  }
  if (!reply_.lines.empty() && code != reply_.code) {
    error_ = "the lines of the server's reply carry different codes";
    reply_ = {};
    return Step::Error;
  }
  if (reply_.lines.size() >= limits_.max_lines) {
    error_ = "the server's reply has too many lines";
    reply_ = {};
    return Step::Error;
  }
  reply_.code = code;
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  return last ? Step::Done : Step::NeedMore;
}

SmtpReply ReplyParser::take() {
  SmtpReply r = std::move(reply_);
  reply_ = {};
  return r;
}

}  // namespace vrel::smtp
