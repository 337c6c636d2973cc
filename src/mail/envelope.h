#pragma once
#include <string_view>

namespace vrel {

// True when the text is one bare e-mail address (local part, "@", domain) as the MIME
// library reads addresses, with nothing around it. Control characters and blanks never pass:
// the text goes on an SMTP command line.
bool is_envelope_address(std::string_view text);

}  // namespace vrel
