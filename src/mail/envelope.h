#pragma once
#include <string_view>

namespace vrel {

// True when the text is one bare e-mail address by the program's one address rule
// (is_mail_address), with nothing around it: the text goes on an SMTP command line.
bool is_envelope_address(std::string_view text);

}  // namespace vrel
