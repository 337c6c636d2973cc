#pragma once
// SMTP replies and their parser. The parser is pure: it is fed one line at a time (without
// the line end) and says whether the reply is complete, needs more lines, or is garbage.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::smtp {

struct SmtpReply {
  int code = 0;                    // three digits, 200..599
  std::vector<std::string> lines;  // the text of each line, after the code and its separator

  // The server's words on one line: the lines joined by single spaces.
  std::string text() const;
  bool positive() const { return code >= 200 && code < 400; }
  bool transient() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500; }
};

struct ReplyLimits {
  std::size_t max_lines = 1000;  // a reply longer than this is not a reply
};

class ReplyParser {
 public:
  enum class Step { NeedMore, Done, Error };

  explicit ReplyParser(ReplyLimits limits = {}) : limits_(limits) {}

  Step feed(std::string_view line);
  // The finished reply; the parser starts afresh for the next one.
  SmtpReply take();
  // What was wrong after Step::Error.
  const std::string& error() const { return error_; }

 private:
  ReplyLimits limits_;
  SmtpReply reply_;
  std::string error_;
};

// "ddd" at the start of a line, or -1 when the line does not start with a reply code.
int reply_code_of(std::string_view line);

}  // namespace vrel::smtp
