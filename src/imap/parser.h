#pragma once
// Incremental IMAP response parser. It never does I/O: the caller feeds the bytes it read
// and asks for the next response, which is either complete, not complete yet, or broken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response.h"

namespace vrel::imap {

struct ParserLimits {
  std::size_t max_line = 1u << 20;           // bytes of one line outside literals
  // Literal bytes of one response, all literals together; a response announcing more is an
  // error at once.
  std::size_t max_literal = 64u << 20;
  int max_depth = 64;                        // nesting of parenthesised lists
  // Numbers of one SEARCH response. SEARCH lines are read as a stream, so they are bounded by
  // this instead of max_line: a large mailbox answers with millions of UIDs on one line.
  std::size_t max_search_numbers = 16u << 20;
};

enum class ParseStatus { NeedMore, Done, Error };

class ResponseParser {
 public:
  explicit ResponseParser(ParserLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes);
  // Done: `out` holds the next response. Error sticks until reset().
  ParseStatus next(Response& out);
  const std::string& error() const { return error_; }
  // The error is a literal announced past max_literal (none of its bytes were read).
  bool literal_over_cap() const { return literal_over_cap_; }

  // Bytes fed but not yet part of a returned response.
  std::size_t buffered() const { return buf_.size() - start_; }
  // Forgets everything fed so far (and a sticky error).
  void reset();

 private:
  ParseStatus fail(std::string why);
  void consume_frame(std::size_t end);
  // SEARCH lines: numbers are taken from the buffer as they arrive.
  bool search_tokens(std::size_t end);
  ParseStatus finish_search(std::size_t nl, Response& out);

  ParserLimits limits_;
  std::string buf_;
  std::size_t start_ = 0;       // first byte of the response being framed
  std::size_t line_start_ = 0;  // first byte of the current line segment
  std::size_t scan_ = 0;        // bytes before this are framed
  std::size_t literal_left_ = 0;
  std::size_t literal_total_ = 0;
  std::size_t dropped_ = 0;       // bytes of this response dropped from the buffer
  std::size_t segments_ = 0;      // line bytes of this response outside literals
  bool literal_over_cap_ = false;
  bool search_ = false;           // the current response is a SEARCH line being streamed
  std::size_t search_pos_ = 0;    // first byte of the SEARCH line not yet read as numbers
  int search_parens_ = 0;
  std::vector<std::uint32_t> search_numbers_;
  std::string error_;
  bool failed_ = false;
};

// Parses one complete response (framing already checked: it ends with its line end and
// every literal is whole). Returns false with `error` set when it does not parse.
bool parse_response(std::string_view frame, const ParserLimits& limits, Response& out, std::string& error);

}  // namespace vrel::imap
