#pragma once

namespace vrel {

// Makes the texts that come from the system's own libraries Swedish, as the rest of the
// program is: GTK's file and print dialogs, the web view's menus and messages, and the system's
// error texts that end up in parentheses after a sentence. Call first in main, before any
// thread or child process exists (it changes the environment, which those inherit).
void use_swedish_messages();

}  // namespace vrel
