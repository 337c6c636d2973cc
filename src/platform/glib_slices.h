#pragma once

namespace vrel {

// GLib 2.74 keeps the memory of every freed slice in caches of its own, and GMime builds every
// part and header of a mail as GObjects in slices: after a mail of a million parts the program
// held 1.3 GB it never used again. With G_SLICE=always-malloc slices are plain malloc blocks,
// which the C library can give back. GLib reads G_SLICE once, at its first slice, and its own
// library constructors make one before main: the setting takes a start with it in the
// environment. So, when the environment does not name G_SLICE, this starts the program file
// again in place (same process, same arguments) with it set; in that start it takes the
// setting out of the environment again, so that the web view's processes and the programs we
// open start with the environment the user gave. A G_SLICE the user set (also empty, which
// keeps GLib's own slices) is left as it is. Call first in main, before any thread exists;
// `argv` is main's, unchanged.
void use_malloc_for_glib_slices(char** argv);

}  // namespace vrel
