#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrel {

// Small writers for outgoing messages. The layout of headers and parts is fixed by the program,
// so the message is written here piece by piece; GMime supplies the encodings where its bytes
// fit (base64, RFC 2047 encoded words).

// "Tue, 05 Mar 2024 14:03:09 +0000" for the time in UTC.
std::string rfc5322_date(int64_t secs);

// 36 characters drawn uniformly from A-Z, a-z, 0-9 by a generator of this thread.
std::string message_id_token();

// The local host name when it reads as UTF-8, else "localhost".
std::string message_id_host();

// A fresh multipart boundary.
std::string mime_boundary();

// The MIME type of an attachment by its file name (the text after the last full stop, or the
// whole name), "application/octet-stream" when the table has no entry.
std::string mime_type_for_file_name(std::string_view name);

// The type to write in Content-Type: the given one when it reads as type "/" subtype (or a bare
// type), else "application/octet-stream".
std::string writable_mime_type(std::string_view mime);

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64, EightBit };
std::string_view encoding_name(TransferEncoding e);

// Body text: line breaks become CRLF; 7bit for ASCII with lines under 76 characters, else
// quoted-printable (valid UTF-8), else base64.
TransferEncoding text_encoding(std::string_view crlf_text);
// Attachment bytes are kept exactly: the same rule, but only CRLF counts as a line break, so a
// lone CR or LF is encoded as data.
TransferEncoding attachment_encoding(std::string_view bytes);

// A message/* part may only travel as 7bit, 8bit or binary (RFC 2046), so readers find the
// message inside: 7bit for ASCII, 8bit for other bytes, both only with lines of at most
// MAX_LINE_OCTETS and no NUL. None when the part cannot travel as a message at all; the
// caller then sends it as a plain file. `crlf_bytes` has its line ends made CRLF.
std::optional<TransferEncoding> message_part_encoding(std::string_view crlf_bytes);

// Whether the type (lower case) is message/something.
bool is_message_type(std::string_view mime);

// Every line break (CRLF, LF or CR) as CRLF.
std::string to_crlf(std::string_view text);

// Appends the encoded body, lines ending in CRLF, the last one included.
void append_encoded(std::string& out, std::string_view bytes, TransferEncoding e);

// Control characters (CR and LF above all) become blanks: user text never starts a header line.
std::string header_safe(std::string_view text);

// "Name: value" folded at blanks to lines of at most 78 characters where it can, ending in CRLF.
void append_folded_header(std::string& out, std::string_view name, std::string_view value);

// An unstructured header text (a subject) with RFC 2047 encoded words in UTF-8 where needed.
std::string encode_unstructured(std::string_view text);

// The longest line a message may hold, line end not counted (RFC 5322).
inline constexpr size_t MAX_LINE_OCTETS = 998;

// Whether "Name: value" folded at blanks keeps every line within MAX_LINE_OCTETS.
bool folds_within_limit(std::string_view name, std::string_view value);

// The whole text as RFC 2047 encoded words (UTF-8, base64, whole characters in each), one blank
// between them. Readers join adjacent encoded words without the blanks, so it reads back exactly.
std::string encoded_words(std::string_view text);

// The value of an unstructured header: encode_unstructured, or the whole text as encoded words
// when a word of it would not fit on a line.
std::string unstructured_header_value(std::string_view name, std::string_view text);

// One mailbox: the display name (quoted or as encoded words) and the address in angle brackets,
// or the bare address without a name.
std::string format_mailbox(const std::optional<std::string>& name, std::string_view address);

// The filename parameter lines of a Content-Disposition (RFC 2231): starting with ";", each
// further line folded, no final line break.
std::string filename_parameter(std::string_view name);

}  // namespace vrel
