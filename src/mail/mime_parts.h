#pragma once
// Part-level helpers of the received-message parser, on GMime objects.
#include <gmime/gmime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/header_guard.h"

namespace vrel::mime {

void ensure_init();

// The raw value (unfolded) of the last header with this name (or, for a name the guard renames,
// with this name behind kUnreadPrefix), or none.
std::optional<std::string> last_header(GMimeObject* obj, const char* name);

// The header text of an identifier header (Message-ID, Content-ID): the identifier without
// angle brackets when it parses as one, else the trimmed text.
std::optional<std::string> last_id_header(GMimeObject* obj, const char* name);

// "type/subtype" in lower case from the last Content-Type header; "application/octet-stream"
// without one.
std::string part_mime_type(GMimeObject* part);

// The file name of a part: its "filename" or "name" parameter (invisible characters removed),
// else a generated "bilaga-{n}.{ext}" or "bifogat-vrel-{n}.eml".
std::string attachment_file_name(GMimeObject* part, uint64_t index, const std::string& mime);

// The name the part was given in its parameters, if any usable one.
std::optional<std::string> given_file_name(GMimeObject* part);

enum class PartKind { Text, Html, Binary, Message, Multipart };
PartKind part_kind(GMimeObject* part);

// An attached message's bytes as the sender wrote them, kept on its part; they must outlive it.
void keep_sent_bytes(GMimeObject* message_part, std::string_view bytes);

// The decoded content: text parts as UTF-8, binary parts as bytes, an attached message as the
// sender's bytes where they were kept (else as GMime writes it out, with CRLF line ends when the
// message came with them), a container as nothing.
std::string part_bytes(GMimeObject* part, bool crlf);
// The byte count of part_bytes without keeping the bytes where that can be avoided.
uint64_t part_size(GMimeObject* part, bool crlf);

// Bytes in a character set as UTF-8; unknown or missing sets are read as UTF-8 when they are,
// else as Windows-1252. Invalid sequences become U+FFFD.
std::string to_utf8(std::string bytes, const char* charset);

// The lower-case media type GMime decided the structure by ("multipart/mixed").
std::string structure_type(GMimeObject* part);

}  // namespace vrel::mime
