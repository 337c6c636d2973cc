/*
 * Turns gathered values into the pieces of an outgoing message: header values, folded header
 * lines, part parameters and encoded bodies. For a body, the caller first picks a TransferEncoding
 * with text_encoding, attachment_encoding or message_part_encoding, writes its encoding_name into
 * the part's header and hands the same value to append_encoded; a mismatch would make the part
 * unreadable. Subjects and display names pass through header_safe before they are encoded, and
 * folds_within_limit decides whether they must become encoded words that append_folded_header can
 * break. The append functions grow the caller's buffer, the others return new values, and the only
 * state kept here is one random generator per thread.
 */
#include "mail/mime_write.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <random>

#include "mail/mime_parts.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The generator is seeded once per thread and then reused, so threads draw without a lock. The
// distribution picks indices 0 to 61 evenly.
std::string random_alnum(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlnum.size() - 1);
  std::string s(n, ' ');
  for (auto& c : s) c = kAlnum[pick(gen)];
  return s;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// Characters a display name may hold without quotes. Comma and full stop are absent, so "Nord,
// Team" ends up quoted in format_mailbox.
bool is_atext(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Characters that stand unescaped in an RFC 2231 value. Percent sign, apostrophe and asterisk are
// left out because that syntax uses them itself.
bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Lines under 76 characters, pure ASCII without NUL; `crlf_only` makes a lone CR or LF disqualify.
bool fits_seven_bit(std::string_view s, bool crlf_only) {
  // Characters since the last line break: 75 pass, the 76th fails.
  size_t line = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == 0 || c >= 0x80) return false;
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (crlf_only) return false;
      line = 0;
      continue;
    }
    if (++line >= 76) return false;
  }
  return true;
}

// Quoted-printable written by hand: GMime's encoder reads every LF as a line break, which would
// change attachment bytes; here only CRLF is a hard break and anything else is data.
void append_quoted_printable(std::string& out, std::string_view s) {
  // Characters on the current output line. A piece is never split, and 75 leaves room for the "="
  // of a soft break: at 73, "=C3" would reach 76, so the break goes first.
  size_t line = 0;
  auto put = [&](std::string_view piece) {
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    // A blank or tab before a line break or at the very end is encoded, as mail transports may
    // strip trailing white space: "a \r\n" becomes "a=20\r\n".
    const bool at_line_end = i + 1 == s.size() || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (literal) {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
      // The soft break vanishes on decoding, so "a\nb" is written as "a=0A=", a new line and "b",
      // and comes back with its single LF.
      if (c == '\n' && i + 1 < s.size()) {  // keep the text's own lines visible
        out += "=\r\n";
        line = 0;
      }
    }
  }
  out += "\r\n";
}

void append_base64(std::string& out, std::string_view s) {
  mime::ensure_init();
  // GMime writes lines of 76 characters ending in LF; they become CRLF here.
  constexpr size_t kChunk = 57 * 1024;
  // Holds the output of a full chunk: 1024 lines of 76 characters plus LF are 78,848 bytes,
  // against 80,128 here.
  std::string buf;
  buf.resize(kChunk / 57 * 78 + 256);
  // These two carry unfinished input and the line position between calls, so the chunks join into
  // one base64 stream.
  int state = 0;
  guint32 save = 0;
  out.reserve(out.size() + s.size() / 57 * 78 + 128);
  size_t pos = 0;
  do {
    size_t n = std::min(kChunk, s.size() - pos);
    // The final chunk must go through the close call, which writes leftover bytes and padding.
    // Input of exactly one chunk takes a single close and no step.
    const bool last = pos + n == s.size();
    auto* in = reinterpret_cast<const unsigned char*>(s.data() + pos);
    auto* o = reinterpret_cast<unsigned char*>(buf.data());
    size_t len = last ? g_mime_encoding_base64_encode_close(in, n, o, &state, &save)
                      : g_mime_encoding_base64_encode_step(in, n, o, &state, &save);
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
      if (buf[i] == '\n') {
        out.append(buf, start, i - start);
        out += "\r\n";
        start = i + 1;
      }
    }
    out.append(buf, start, len - start);
    pos += n;
  } while (pos < s.size());
  if (!out.empty() && out.back() != '\n') out += "\r\n";
}

}  // namespace

// Day and month names come from fixed tables, so the locale cannot change them, and gmtime_r gives
// the UTC time that the constant +0000 promises.
std::string rfc5322_date(int64_t secs) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string message_id_token() { return random_alnum(36); }

std::string message_id_host() {
  // The buffer starts zeroed and its last byte is not offered to gethostname, so a name cut to fit
  // still ends in NUL.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string host(buf);
  if (host.empty() || !is_valid_utf8(host)) return "localhost";
  // A name that would break the header is no host name for this purpose.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '@') return "localhost";
  return host;
}

// "=_" cannot occur in quoted-printable, where a hex digit or line break follows "=", nor in
// base64, which has no underscore. For 7bit and 8bit bodies the 32 random characters make a clash
// improbable; the body is not searched.
std::string mime_boundary() { return "=_" + random_alnum(32); }

std::string mime_type_for_file_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"zip", "application/zip"},
  }};
  // Only the last extension counts: "a.tar.gz" is looked up as "gz" and gets the default, while
  // "PDF" without a dot is looked up whole and matches.
  auto dot = name.rfind('.');
  std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

// Both halves must be tokens, so "text/plain; charset=x" is replaced as a whole, not cut down to
// its type. Without a slash only the type is really tested, and "text" comes back as "text".
std::string writable_mime_type(std::string_view mime) {
  auto slash = mime.find('/');
  std::string_view type = mime.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? std::string_view("x") : mime.substr(slash + 1);
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
      if (!is_token_char(c)) return false;
    return true;
  };
  if (!token(type) || !token(sub)) return "application/octet-stream";
  return std::string(mime);
}

std::string_view encoding_name(TransferEncoding e) {
  switch (e) {
    case TransferEncoding::SevenBit:
      return "7bit";
    case TransferEncoding::QuotedPrintable:
      return "quoted-printable";
    case TransferEncoding::EightBit:
      return "8bit";
    default:
      return "base64";
  }
}

// The order matters: plain ASCII is valid UTF-8 too and would go out as quoted-printable if that
// test came first.
TransferEncoding text_encoding(std::string_view crlf_text) {
  if (fits_seven_bit(crlf_text, false)) return TransferEncoding::SevenBit;
  if (is_valid_utf8(crlf_text)) return TransferEncoding::QuotedPrintable;
  return TransferEncoding::Base64;
}

TransferEncoding attachment_encoding(std::string_view bytes) {
  if (fits_seven_bit(bytes, true)) return TransferEncoding::SevenBit;
  // A NUL sends the bytes to base64 even when they pass as UTF-8. ASCII with a lone LF also gets
  // here, and quoted-printable keeps that LF as =0A.
  if (is_valid_utf8(bytes) && bytes.find('\0') == std::string_view::npos) return TransferEncoding::QuotedPrintable;
  return TransferEncoding::Base64;
}

// Neither 7bit nor 8bit can escape anything, so whatever they forbid ends in none: a NUL, a CR or
// LF on its own, or a 999th byte on a line.
std::optional<TransferEncoding> message_part_encoding(std::string_view s) {
  bool ascii = true;
  size_t line = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (c == 0 || c == '\r' || c == '\n') return std::nullopt;
    if (c >= 0x80) ascii = false;
    if (++line > MAX_LINE_OCTETS) return std::nullopt;
  }
  return ascii ? TransferEncoding::SevenBit : TransferEncoding::EightBit;
}

bool is_message_type(std::string_view mime) { return mime.starts_with("message/"); }

// A CR takes the LF right after it along, so "a\r\nb" has one break and "a\n\rb" two. Converting
// twice changes nothing.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

void append_encoded(std::string& out, std::string_view bytes, TransferEncoding e) {
  switch (e) {
    case TransferEncoding::SevenBit:
    case TransferEncoding::EightBit:
      // The bytes go out untouched. In a multipart the line break after them belongs to the
      // boundary line that follows, so readers do not count it as content.
      out.append(bytes);
      out += "\r\n";
      break;
    case TransferEncoding::QuotedPrintable:
      append_quoted_printable(out, bytes);
      break;
    case TransferEncoding::Base64:
      // append_base64 ends its last line by looking at the end of out, which for an empty body is
      // still the header's line break, so the CRLF is written here.
      if (bytes.empty()) {
        out += "\r\n";
        break;
      }
      append_base64(out, bytes);
      break;
  }
}

// Works byte for byte, so the length stays the same and a CRLF becomes two blanks. Multi-byte
// UTF-8 is untouched, as all its bytes are 0x80 or above.
std::string header_safe(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

void append_folded_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  // What already stands on the output line: 9 for "Subject: ", which leaves 69 characters of value
  // before the first cut.
  size_t line = name.size() + 2;
  size_t pos = 0;
  while (line + (value.size() - pos) > 78) {
    // The last blank that keeps this line within 78 characters, else the first one after.
    const size_t room = 78 - std::min<size_t>(line, 77);
    // The search starts after pos, because a continuation line begins with the blank at pos and
    // cutting there again would never advance.
    size_t cut = std::string_view::npos;
    for (size_t i = pos + 1; i < value.size() && i <= pos + room; ++i)
      if (value[i] == ' ') cut = i;
    if (cut == std::string_view::npos) cut = value.find(' ', pos + 1);
    // With no blank left the rest goes out on one line, however long; folds_within_limit tells
    // beforehand whether that is allowed.
    if (cut == std::string_view::npos) break;
    out.append(value.substr(pos, cut - pos));
    out += "\r\n";
    pos = cut;  // the blank opens the continuation line
    line = 0;
  }
  out.append(value.substr(pos));
  out += "\r\n";
}

std::string encode_unstructured(std::string_view text) {
  std::string safe = header_safe(text);
  bool plain = safe.find("=?") == std::string::npos;
  for (unsigned char c : safe)
    if (c >= 0x80) plain = false;
  if (plain) return safe;
  mime::ensure_init();
  GMimeFormatOptions* options = g_mime_format_options_new();
  char* enc = g_mime_utils_header_encode_text(options, safe.c_str(), "utf-8");
  g_mime_format_options_free(options);
  std::string out = enc ? enc : "";
  g_free(enc);
  return out;
}

// Stops at the first word that does not fit. With the name "Cc" the prefix is 4, so the first word
// may have 994 bytes and each later one 997.
bool folds_within_limit(std::string_view name, std::string_view value) {
  // Folding cuts only at blanks, so the longest line is the longest word with what stands in
  // front of it: the header's name for the first, the blank for every later one.
  size_t prefix = name.size() + 2, start = 0;
  for (;;) {
    size_t blank = value.find(' ', start);
    size_t word = (blank == std::string_view::npos ? value.size() : blank) - start;
    if (prefix + word > MAX_LINE_OCTETS) return false;
    if (blank == std::string_view::npos) return true;
    prefix = 1;
    start = blank + 1;
  }
}

std::string encoded_words(std::string_view text) {
  // 45 bytes make 60 base64 characters: with "=?utf-8?B?" and "?=" one word stays within the
  // 75 characters an encoded word may have.
  constexpr size_t kBytesPerWord = 45;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Whole characters only: a word must decode by itself.
    size_t end = pos;
    // Takes characters while they fit: 23 two-byte letters are 46 bytes, so 22 go into this word
    // and one into the next. An undecodable byte counts as one character and is passed on
    // unchanged.
    while (end < text.size()) {
      char32_t cp;
      size_t n = utf8_decode_at(text, end, cp);
      if (n == 0) n = 1;
      if (end + n - pos > kBytesPerWord) break;
      end += n;
    }
    // Guarantees progress; the outer loop would never end if nothing were taken.
    if (end == pos) end = pos + 1;
    const std::string_view chunk = text.substr(pos, end - pos);
    if (!out.empty()) out += ' ';
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(chunk.data()), chunk.size());
    out += "=?utf-8?B?";
    out += encoded;
    out += "?=";
    g_free(encoded);
    pos = end;
  }
  return out;
}

std::string unstructured_header_value(std::string_view name, std::string_view text) {
  // Text that itself looks like an encoded word would be decoded by the reader: it is encoded
  // whole (GMime passes such a word through as it is).
  if (header_safe(text).find("=?") != std::string::npos) return encoded_words(header_safe(text));
  std::string value = encode_unstructured(text);
  if (folds_within_limit(name, value)) return value;
  // A word too long for any line (a pasted link): the whole text as encoded words, which fold.
  return encoded_words(header_safe(text));
}

std::string format_mailbox(const std::optional<std::string>& name, std::string_view address) {
  if (!name) return std::string(address);
  // A name that is present but empty is not the same as none: it fails the atom test below and is
  // written as a quoted string.
  std::string safe = header_safe(*name);
  // A name with a word too long for a line goes as encoded words, which fold.
  if (!folds_within_limit("Cc", safe + " <" + std::string(address) + ">"))
    return encoded_words(safe) + " <" + std::string(address) + ">";
  bool ascii = true;
  for (unsigned char c : safe)
    if (c >= 0x80) ascii = false;
  std::string phrase;
  if (ascii) {
    // Atoms with single blanks between them go as they are; anything else is quoted, so that
    // blanks at the ends and special characters survive.
    bool atoms = !safe.empty() && safe.front() != ' ' && safe.back() != ' ' && safe.find("  ") == std::string::npos;
    for (unsigned char c : safe)
      if (c != ' ' && !is_atext(c)) atoms = false;
    phrase = atoms ? safe : quoted_string(safe);
  } else {
    mime::ensure_init();
    GMimeFormatOptions* options = g_mime_format_options_new();
    char* enc = g_mime_utils_header_encode_phrase(options, safe.c_str(), "utf-8");
    g_mime_format_options_free(options);
    phrase = enc ? enc : "";
    g_free(enc);
  }
  return phrase + " <" + std::string(address) + ">";
}

std::string filename_parameter(std::string_view name) {
  bool printable = true;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e) printable = false;
  // A printable name still takes the numbered form below when its line, leading blank included,
  // would pass 76 characters.
  if (printable) {
    const std::string quoted = "filename=" + quoted_string(name);
    if (quoted.size() + 1 <= 76) return ";\r\n " + quoted;
  }
  // RFC 2231 extended form in UTF-8, in numbered pieces of one folded line each.
  std::string out;
  // Only the first piece names the character set; the language between the apostrophes stays
  // empty. "å.txt" gives filename*0*=utf-8''%C3%A5.txt.
  std::string piece = "utf-8''";
  int n = 0;
  auto flush = [&] {
    out += ";\r\n filename*" + std::to_string(n++) + "*=" + piece;
    piece.clear();
  };
  for (unsigned char c : name) {
    std::string enc;
    if (is_attr_char(c))
      enc.assign(1, static_cast<char>(c));
    else
      enc = {'%', kHex[c >> 4], kHex[c & 15]};
    // The 14 covers the blank, "filename*0*=" and the semicolon that opens the next piece. An
    // escape is added whole, so no percent triplet is cut, though the bytes of one character may
    // land in two pieces.
    if (14 + piece.size() + enc.size() > 74 && !piece.empty()) flush();
    piece += enc;
  }
  if (!piece.empty() || n == 0) flush();
  return out;
}

}  // namespace vrel
