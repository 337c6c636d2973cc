#pragma once
#include <string>
#include <string_view>

namespace vrel {

// Decodes the modified UTF-7 that servers use for mailbox names outside printable ASCII
// ("Skr&AOQ-p" -> "Skräp"). Lenient: a run that does not decode is kept as written, so a
// badly encoded name still gives a usable label. Never fails.
std::string decode_mailbox_name(std::string_view name);

}  // namespace vrel
