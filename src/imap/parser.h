#pragma once
// Incremental IMAP response parser. It never does I/O: the caller feeds the bytes it read
// and asks for the next response, which is either complete, not complete yet, or broken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "imap/response.h"

namespace vrel::imap {

struct ParserLimits {
  std::size_t max_line = 1u << 20;           // bytes of one line outside literals
  std::size_t max_literal = 64u << 20;       // literal bytes of one response, all literals together
  int max_depth = 64;                        // nesting of parenthesised lists
};

enum class ParseStatus { NeedMore, Done, Error };

class ResponseParser {
 public:
  explicit ResponseParser(ParserLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // Done: `out` holds the next response. Error sticks until reset().
  ParseStatus next(Response& out);
  const std::string& error() const { return error_; }

  // Bytes fed but not yet part of a returned response.
  std::size_t buffered() const { return buf_.size() - start_; }
  // Forgets everything fed so far (and a sticky error).
  void reset();

 private:
  ParseStatus fail(std::string why);
  void consume_frame(std::size_t end);

  ParserLimits limits_;
  std::string buf_;
  std::size_t start_ = 0;       // first byte of the response being framed
  std::size_t line_start_ = 0;  // first byte of the current line segment
  std::size_t scan_ = 0;        // bytes before this are framed
  std::size_t literal_left_ = 0;
  std::size_t literal_total_ = 0;
  std::string error_;
  bool failed_ = false;
};

// Parses one complete response (framing already checked: it ends with its line end and
// every literal is whole). Returns false with `error` set when it does not parse.
bool parse_response(std::string_view frame, const ParserLimits& limits, Response& out, std::string& error);

}  // namespace vrel::imap
