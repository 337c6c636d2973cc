#pragma once
#include <string>

namespace vrel {

// Tests only (under automation): makes one open_message answer late. While the file `gate`
// exists, the next open to start takes it (renames it to "<gate>.held") and waits until the test
// removes that file; every other open goes on as usual. The page meanwhile opens other mail, so
// the held answer arrives after the page has moved on, as from a slow server.
void hold_one_open_at(std::string gate);

}  // namespace vrel
