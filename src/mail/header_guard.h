#pragma once
// Keeps GMime from reading header fields that cost it far more than their length.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrel::mime {

// A field renamed with this prefix is kept unread by GMime; last_header still finds it by its
// own name.
inline constexpr std::string_view kUnreadPrefix = "X-Vrel-Unread-";

// GMime reads the address fields of one section in well under a millisecond up to this many
// bytes and colons in all; a Date, Subject or Message-ID up to this many bytes.
inline constexpr size_t kGuardLength = 16 * 1024;
inline constexpr size_t kGuardColons = 64;

// A Content-Type or Content-Disposition longer than this reaches GMime as its type and the
// parameters GMime needs (boundary, charset) alone: GMime reads a parameter list in close to a
// hundred times its size of memory. Our own readers take the parameters of the whole field.
inline constexpr size_t kLongParameterField = 64 * 1024;

// The names the guard may rename: From, To, Cc, Bcc, Reply-To, Sender, Date, Subject,
// Message-ID, Content-Type and Content-Disposition.
bool guarded_field_name(std::string_view name);

// GMime reads these fields of a message's header section while it parses it, for the message
// itself and for every attached message in it (message/rfc822, message/global, at any depth):
// address lists in time that grows with the square of their size (and a run of group openings,
// "a: a: ...", overflows its stack), every further field of a name read again, and Date,
// Subject and Message-ID with many times their size in memory. Returns the raw text with, in
// every such header section, all address fields renamed with kUnreadPrefix when together they
// are long or hold many colons, and each other guarded field renamed when it alone is long;
// in every header section, a long Content-Type or Content-Disposition renamed behind a short
// one that GMime reads in its place. None when nothing needs it. One pass over the text,
// following its multipart boundaries as GMime does. Parse the returned text in place of the
// raw one.
std::optional<std::string> guard_header_sections(std::string_view raw);

// The text with the guard's renaming undone in every such header section: an attached message
// written out again (to be saved or forwarded) carries its fields under their own names.
std::string unguard_header_sections(std::string_view text);

}  // namespace vrel::mime
