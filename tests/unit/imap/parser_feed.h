#pragma once
// Feeding the response parser in pieces, for the parser tests.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "imap/parser.h"

namespace vrel::imap::test {

struct Outcome {
  std::vector<Response> responses;
  bool error = false;
  std::string why;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once) and collects every response.
inline Outcome feed(std::string_view bytes, std::size_t step, ParserLimits limits = {}) {
  ResponseParser p(limits);
  Outcome o;
  std::size_t pos = 0;
  do {
    std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - pos);
    p.feed(bytes.substr(pos, n));
    pos += n;
    for (;;) {
      Response r;
      auto st = p.next(r);
      if (st == ParseStatus::Done) {
        o.responses.push_back(std::move(r));
        continue;
      }
      if (st == ParseStatus::Error) {
        o.error = true;
        o.why = p.error();
        return o;
      }
      break;
    }
  } while (pos < bytes.size());
  return o;
}

}  // namespace vrel::imap::test
