#pragma once
// Keeps GMime from reading header fields that cost it far more than their length, and from
// following nesting without end.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::mime {

// A field renamed with this prefix is kept unread by GMime; last_header still finds it by its
// own name. A field that arrives already carrying the prefix (in any letter case) is the
// sender's: the guard puts one more prefix before it, so that in the guarded text a field with
// exactly one prefix before a guarded name is always the guard's own.
inline constexpr std::string_view kUnreadPrefix = "X-Vrel-Unread-";

// GMime reads the address fields of one section in well under a millisecond up to this many
// bytes and colons in all; any other field it reads (Date, Subject, Message-ID, Content-ID,
// Content-Description, Content-Location, Content-MD5, Content-Transfer-Encoding) up to this many
// bytes, each in some sixty times its size of memory for a while.
inline constexpr size_t kGuardLength = 16 * 1024;
inline constexpr size_t kGuardColons = 64;
// Nor more address marks than this (see kAddressMarkCost): GMime reads a list of bare words
// ("a,a,...") in time that grows with the square of their number, some 14 ms for 1,000. Our own
// readers still read every address of a renamed field.
inline constexpr size_t kGuardAddressMarks = 128;

// A Content-Type or Content-Disposition longer than this reaches GMime as its type and the
// parameters GMime needs (boundary, charset) alone: GMime reads a parameter list in close to a
// hundred times its size of memory. Our own readers take the parameters of the whole field.
inline constexpr size_t kLongParameterField = 64 * 1024;

// A header section reaches GMime with at most this many of its fields, then one field it keeps
// unread holding all the others (each line of theirs indented by a blank, so that they are its
// continuation lines): GMime keeps an object for every field, some hundreds of bytes for a
// field of three ("a:\n"), so 16 MB of such fields took it past 3.8 GB. Real mail has a few
// dozen fields in a section, a long trace of relays a few hundred.
inline constexpr size_t kMaxFields = 1'000;
// That field's name behind kUnreadPrefix. last_header still reads the fields inside it: they
// come after every field GMime kept, so the last of a name is there when there is one.
inline constexpr std::string_view kUnreadFieldsMarker = "Fields";
// Whether a field's name is that field's (the guard's own: a sender's field of that name is
// given one more prefix).
bool is_unread_fields_marker(std::string_view name);

// Multiparts and attached messages are followed this many deep (the mail's own part counts as
// the first); one nested deeper reaches GMime as a single leaf part (application/octet-stream),
// listed as one attachment. GMime checks every open boundary on each line that begins with
// "--", so without a bound its time grows with the square of the nesting.
inline constexpr size_t kMaxNesting = 32;

// Over the whole mail (every depth, every section) GMime is handed at most build_budget(size) bytes of
// the objects it builds, each weighed by what it costs GMime 3.2 (measured: the resident memory a
// parse adds, over the mail's own size): a part (a header section: the mail's, every part's,
// every attached message's) with its content, an attached message on top of its parts, a field,
// a parameter of a Content-Type or Content-Disposition, a Content-Disposition's own object, and
// an address mark (each ",", "@", "<", ":" and ";" of an address field GMime reads, and one
// for the field: GMime builds an address for each, some 300 bytes, a group some 800).
inline constexpr size_t kPartCost = 1'400;
inline constexpr size_t kAttachedMessageCost = 3'700;
inline constexpr size_t kFieldCost = 400;
inline constexpr size_t kParameterCost = 300;
inline constexpr size_t kDispositionCost = 500;
inline constexpr size_t kAddressMarkCost = 300;
// The budget grows with the mail, so that render_message's peak stays within ten times the mail
// and 150 MB: what it holds besides GMime's objects (the text, the guarded text, the rest in
// base64, what it lists) comes to some five times the mail. Real mail stays far below: a list
// digest holds a few hundred messages; a mail of 50,000 small named attachments (8.4 MB, 3.7 kB
// each, 185 MB in all) fits, one of 16 MB of them is cut.
// The first section past the budget and everything after it, to the end of the text, reach
// GMime as one part (application/octet-stream), listed as one attachment that holds the
// sender's bytes from there on; an attached message's own section goes with the part that holds
// it, and a section GMime may not begin where the guard sees one (after a long line) is never
// where the rest begins: it begins at the last section before that GMime surely begins.
inline constexpr size_t kBuildBudgetFixed = 145'000'000;
inline constexpr size_t kBuildBudgetPerTenBytes = 53;
constexpr size_t build_budget(size_t mail_size) { return kBuildBudgetFixed + mail_size / 10 * kBuildBudgetPerTenBytes; }

// The names the guard may rename: From, To, Cc, Bcc, Reply-To, Sender, Date, Subject,
// Message-ID, Content-Type, Content-Disposition, Content-ID, Content-Description,
// Content-Location, Content-MD5 and Content-Transfer-Encoding.
bool guarded_field_name(std::string_view name);

// GMime reads these fields of every header section while it parses it (the message's and every
// part's, attached messages' at any depth): address lists in time that grows with the square of
// their size (and a run of group openings, "a: a: ...", overflows its stack), every further
// field of a name read again, and the others with many times their size in memory. Returns the
// raw text with, in every header section GMime builds: all address fields of a message renamed
// with kUnreadPrefix when together they are long or hold many colons; each other guarded field
// renamed when it is long; a long Content-Type or Content-Disposition renamed behind a short one
// that GMime reads in its place; a container nested deeper than kMaxNesting made a leaf; the fields
// past kMaxFields made one unread field; every field the sender wrote with the prefix given one
// more; and the rest of the mail from the first section past the bounds over the whole mail made
// one part. None when nothing needs it. One pass over the text, following its structure as GMime
// does. Parse the returned text in place of the raw one.
// With `attached_messages`, also where each attached message GMime builds lies in `raw`, in the
// order they begin: from its header's start to its last line's end before the line end and
// boundary line that close it (or the end of the text); {kNoPlace, kNoPlace} for one GMime
// leaves without a message (its first line a boundary).
struct TextRange {
  size_t begin = 0, end = 0;
};
inline constexpr size_t kNoPlace = static_cast<size_t>(-1);
std::optional<std::string> guard_header_sections(std::string_view raw, std::vector<TextRange>* attached_messages = nullptr);

// The name of the first field of a message's header section that GMime keeps on the message
// (one whose name does not begin with "Content-"), as written; none when there is none.
std::optional<std::string_view> first_message_field_name(std::string_view message);

// The guarded text with the guard's changes undone in every header section: an attached message
// written out again (to be saved or forwarded) carries its fields as they came.
std::string unguard_header_sections(std::string_view text);

}  // namespace vrel::mime
