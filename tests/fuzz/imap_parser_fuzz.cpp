// libFuzzer target for the IMAP response parser. Besides looking for crashes it checks that
// feeding the same bytes whole and in pieces gives the same responses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "imap/parser.h"

using namespace vrel::imap;

namespace {

struct Run {
  std::vector<Response> responses;
  bool error = false;
};

Run parse_in_pieces(std::string_view data, std::size_t step, const ParserLimits& lim) {
  ResponseParser p(lim);
  Run run;
  std::size_t pos = 0;
  while (pos < data.size() && !run.error) {
    std::size_t n = step == 0 ? data.size() : std::min(step, data.size() - pos);
    p.feed(data.substr(pos, n));
    pos += n;
    for (;;) {
      Response r;
      ParseStatus st = p.next(r);
      if (st == ParseStatus::Done) {
        run.responses.push_back(std::move(r));
      } else {
        run.error = st == ParseStatus::Error;
        break;
      }
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size; small caps make the limits reachable.
  std::size_t step = (data[0] % 8) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParserLimits lim;
  lim.max_line = 512;
  lim.max_literal = 4096;
  lim.max_depth = 16;
  lim.max_search_numbers = 64;
  Run whole = parse_in_pieces(bytes, 0, lim);
  Run pieces = parse_in_pieces(bytes, step, lim);
  if (whole.error != pieces.error || whole.responses != pieces.responses) std::abort();
  return 0;
}
