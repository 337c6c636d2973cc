#include "mail/mime_parts.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "files/names.h"
#include "mail/base64_content.h"
#include "mail/encoded_words.h"
#include "mail/header_parse.h"
#include "mail/media_type.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel::mime {

namespace {

std::string lower_ascii(const char* s) { return ascii_lower(s ? s : ""); }

// The raw value of the first parameter written plainly (not in the RFC 2231 form) under exactly
// this name, read from the first ";" on.
std::optional<std::string> raw_param(std::string_view header, std::string_view name) {
  return plain_parameter(header, header.find(';'), name, NameCase::Exact);
}

// The first parameter with exactly this name (byte for byte) that has a value. GMime decodes
// encoded words in a plain value with its faulty decoder; such a value is read again from the
// header and decoded by ours.
std::optional<std::string> param_named(GMimeParamList* list, const char* name, const std::string& header) {
  if (!list) return std::nullopt;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* pn = g_mime_param_get_name(p);
    if (pn && std::string_view(pn) == name) {
      if (g_mime_param_get_encoding_method(p) == GMIME_PARAM_ENCODING_METHOD_RFC2047)
        if (auto raw = raw_param(header, name)) return decode_header_text(*raw);
      const char* v = g_mime_param_get_value(p);
      return std::string(v ? v : "");
    }
  }
  return std::nullopt;
}

// A parameter header longer than this is not handed to GMime, whose reading of parameter
// lists takes time that grows with the square of their length; its plain parameters are read
// by raw_param alone.
constexpr size_t kMaxParamHeader = kLongParameterField;

std::optional<std::string> long_header_param(const std::string& header, const char* name) {
  auto raw = raw_param(header, name);
  if (!raw) return std::nullopt;
  return encoded_word_runs(*raw).empty() ? *raw : decode_header_text(*raw);
}

std::optional<std::string> filename_param(GMimeObject* part) {
  if (auto cd = last_header(part, "Content-Disposition"); cd && cd->size() > kMaxParamHeader) {
    if (auto v = long_header_param(*cd, "filename")) return v;
  } else if (cd) {
    if (GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, cd->c_str())) {
      auto v = param_named(g_mime_content_disposition_get_parameters(d), "filename", *cd);
      g_object_unref(d);
      if (v) return v;
    }
  }
  if (auto ct = last_header(part, "Content-Type"); ct && ct->size() > kMaxParamHeader) {
    if (auto v = long_header_param(*ct, "name")) return v;
  } else if (ct) {
    if (GMimeContentType* t = g_mime_content_type_parse(nullptr, ct->c_str())) {
      auto v = param_named(g_mime_content_type_get_parameters(t), "name", *ct);
      g_object_unref(t);
      if (v) return v;
    }
  }
  return std::nullopt;
}

bool is_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Converts with iconv, one U+FFFD for each byte it cannot read.
bool convert(const std::string& in, const char* from, std::string& out) {
  iconv_t cd = g_mime_iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  out.reserve(in.size() + in.size() / 4);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buf[16384];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or a cut sequence at the end (EINVAL): mark it and go on after the byte.
      out += "\xEF\xBF\xBD";
      ++src;
      --src_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* dst = buf;
  size_t dst_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buf, static_cast<size_t>(dst - buf));
  g_mime_iconv_close(cd);
  return true;
}

// Windows-1252 by table: text that is not UTF-8 is read this way word by word in headers, and
// opening an iconv conversion for each word cost more than the reading itself. The five bytes
// the set leaves undefined become U+FFFD, as iconv reports them.
std::string windows_1252(std::string_view in) {
  static constexpr char16_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  for (unsigned char c : in) {
    char32_t cp = c < 0x80 ? c : c < 0xA0 ? high[c - 0x80] : c;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Reads base64 content through our own decoder (GMime's stops at padding inside the content);
// out is null when only the count is wanted. False when the content is not base64.
bool own_base64(GMimeDataWrapper* w, std::string* out, uint64_t& count) {
  if (g_mime_data_wrapper_get_encoding(w) != GMIME_CONTENT_ENCODING_BASE64) return false;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(w);
  count = 0;
  if (!stream) return true;
  g_mime_stream_reset(stream);
  // The output is sized once for the whole content, so that it never moves while it grows.
  if (const gint64 length = g_mime_stream_length(stream); out && length > 0)
    out->reserve(out->size() + static_cast<uint64_t>(length) / 4 * 3 + 3);
  Base64ContentDecoder decoder;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view piece(buf, static_cast<size_t>(n));
    if (out) decoder.feed(piece, *out);
    else count += decoder.count(piece);
  }
  // A last group written without its padding still holds bytes.
  if (out) decoder.finish(*out);
  else count += decoder.count_finish();
  g_mime_stream_reset(stream);
  if (out) count = out->size();
  return true;
}

std::string decoded_content(GMimePart* part) {
  std::string out;
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return out;
  uint64_t count = 0;
  if (own_base64(w, &out, count)) return out;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, mem);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (arr && arr->len) out.assign(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return out;
}

std::string written(GMimeObject* obj, bool crlf) {
  std::string out;
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeFormatOptions* opts = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(opts, crlf ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
  g_mime_object_write_to_stream(obj, opts, mem);
  g_mime_format_options_free(opts);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  if (arr && arr->len) out.assign(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return out;
}

}  // namespace

constexpr const char* kSentBytes = "vrel-sent-bytes";

void keep_sent_bytes(GMimeObject* message_part, std::string_view bytes) {
  g_object_set_data_full(G_OBJECT(message_part), kSentBytes, new std::string_view(bytes),
                         [](gpointer p) { delete static_cast<std::string_view*>(p); });
}

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

bool named(const char* header_name, const char* name) {
  if (!header_name) return false;
  if (g_ascii_strcasecmp(header_name, name) == 0) return true;
  return guarded_field_name(name) && g_ascii_strncasecmp(header_name, kUnreadPrefix.data(), kUnreadPrefix.size()) == 0 &&
         g_ascii_strcasecmp(header_name + kUnreadPrefix.size(), name) == 0;
}

}  // namespace

namespace {

std::string unfolded_trimmed(const char* raw) {
  char* u = g_mime_utils_header_unfold(raw);
  std::string s(trim(u ? u : ""));
  g_free(u);
  return s;
}

// The last field of this name among the fields the guard kept from GMime past kMaxFields: the
// lines of its value, each with the blank the guard put before it taken off. A field's name is
// read as GMime reads one (up to the colon, no blank or control character in it); a name with
// the guard's prefix is the sender's own and never another's. One pass over the value.
std::optional<std::string> last_unread_field(std::string_view value, const char* name) {
  std::optional<std::string> found;
  std::string current;
  bool in_match = false;
  size_t pos = value.find('\n');  // the marker's own line holds nothing
  pos = pos == std::string_view::npos ? value.size() : pos + 1;
  while (pos < value.size()) {
    size_t eol = value.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? value.size() : eol + 1;
    std::string_view line = value.substr(pos, next - pos);
    pos = next;
    if (!line.empty()) line.remove_prefix(1);  // the guard's blank
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation) {
      if (in_match) current.append(line);
      continue;
    }
    if (in_match) found = std::move(current);
    in_match = false;
    current.clear();
    size_t colon = 0;
    while (colon < line.size() && line[colon] != ':' && static_cast<unsigned char>(line[colon]) > ' ' &&
           line[colon] != 0x7f)
      ++colon;
    if (colon >= line.size() || line[colon] != ':') continue;
    if (g_ascii_strncasecmp(line.data(), name, colon) != 0 || name[colon] != '\0') continue;
    in_match = true;
    current.assign(line.substr(colon + 1));
  }
  if (in_match) found = std::move(current);
  if (!found) return std::nullopt;
  return unfolded_trimmed(found->c_str());
}

}  // namespace

std::optional<std::string> last_header(GMimeObject* obj, const char* name) {
  if (!obj) return std::nullopt;
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return std::nullopt;
  // From the last field back: the guard's unread field holds the section's last fields.
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* field = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    if (field && raw && is_unread_fields_marker(field)) {
      if (auto v = last_unread_field(raw, name)) return v;
      continue;
    }
    if (!named(field, name)) continue;
    if (!raw) return std::string();
    return unfolded_trimmed(raw);
  }
  return std::nullopt;
}

std::optional<std::string> last_id_header(GMimeObject* obj, const char* name) {
  auto raw = last_header(obj, name);
  if (!raw) return std::nullopt;
  // No identifier is this long; GMime's time on one grows faster than its length.
  if (raw->size() > 16 * 1024) raw->resize(16 * 1024);
  if (char* id = g_mime_utils_decode_message_id(raw->c_str())) {
    std::string s(id);
    g_free(id);
    return s;
  }
  return raw;
}

namespace {
// RFC 2045 token characters: the type goes into data: URIs inside the HTML body, so nothing
// else may pass (a quote there would end the attribute it stands in).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}
}  // namespace

std::string part_mime_type(GMimeObject* part) {
  const std::string fallback = "application/octet-stream";
  auto ct = last_header(part, "Content-Type");
  if (!ct) return fallback;
  // Only the type is wanted, read as GMime reads it but without GMime: it takes a long comment
  // or parameter list in many times its size of memory.
  auto t = gmime_media_type(*ct);
  if (!t) return fallback;
  std::string type = ascii_lower(t->type);
  std::string subtype = ascii_lower(t->subtype);
  if (!is_token(type) || (!subtype.empty() && !is_token(subtype))) return fallback;
  return subtype.empty() ? type : type + "/" + subtype;
}

std::optional<std::string> given_file_name(GMimeObject* part) {
  auto v = filename_param(part);
  if (!v) return std::nullopt;
  std::string candidate = strip_invisible_chars(utf8_lossy(*v));
  if (trim(candidate).empty()) return std::nullopt;
  return candidate;
}

std::string attachment_file_name(GMimeObject* part, uint64_t index, const std::string& mime) {
  if (auto name = given_file_name(part)) return *name;
  std::string n = std::to_string(index + 1);
  if (GMIME_IS_MESSAGE_PART(part)) return "bifogat-vrel-" + n + ".eml";
  const char* ext = "bin";
  if (mime == "image/jpeg" || mime == "image/jpg") ext = "jpg";
  else if (mime == "image/png") ext = "png";
  else if (mime == "image/gif") ext = "gif";
  else if (mime == "application/pdf") ext = "pdf";
  return "bilaga-" + n + "." + ext;
}

std::string structure_type(GMimeObject* part) {
  GMimeContentType* t = g_mime_object_get_content_type(part);
  if (!t) return "text/plain";
  return lower_ascii(g_mime_content_type_get_media_type(t)) + "/" + lower_ascii(g_mime_content_type_get_media_subtype(t));
}

PartKind part_kind(GMimeObject* part) {
  if (GMIME_IS_MULTIPART(part)) return PartKind::Multipart;
  if (GMIME_IS_MESSAGE_PART(part)) return PartKind::Message;
  std::string type = structure_type(part);
  if (type == "text/html") return PartKind::Html;
  if (type.rfind("text/", 0) == 0) return PartKind::Text;
  return PartKind::Binary;
}

std::string to_utf8(std::string bytes, const char* charset) {
  std::string cs = lower_ascii(charset);
  bool said_utf8 = cs == "utf-8" || cs == "utf8";
  if (cs.empty() || said_utf8 || cs == "us-ascii" || cs == "ascii") {
    if (is_utf8(bytes)) return bytes;
    if (said_utf8) return utf8_lossy(bytes);
    return windows_1252(bytes);
  }
  std::string out;
  // iconv copies bytes it takes for UTF-8 (a set named "utf=8", say) without checking them.
  if (convert(bytes, charset, out)) return is_utf8(out) ? out : utf8_lossy(out);
  // A character set we do not know.
  if (is_utf8(bytes)) return bytes;
  return windows_1252(bytes);
}

std::string part_bytes(GMimeObject* part, bool crlf) {
  switch (part_kind(part)) {
    case PartKind::Multipart:
      return {};
    case PartKind::Message: {
      if (auto* sent = static_cast<const std::string_view*>(g_object_get_data(G_OBJECT(part), kSentBytes)))
        return std::string(*sent);
      GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
      // Fields the guard renamed go out under their own names again.
      return m ? unguard_header_sections(written(GMIME_OBJECT(m), crlf)) : std::string();
    }
    case PartKind::Text:
    case PartKind::Html: {
      if (!GMIME_IS_PART(part)) return {};
      GMimeContentType* t = g_mime_object_get_content_type(part);
      const char* cs = t ? g_mime_content_type_get_parameter(t, "charset") : nullptr;
      return to_utf8(decoded_content(GMIME_PART(part)), cs);
    }
    case PartKind::Binary:
      if (!GMIME_IS_PART(part)) return {};
      return decoded_content(GMIME_PART(part));
  }
  return {};
}

uint64_t part_size(GMimeObject* part, bool crlf) {
  if (part_kind(part) != PartKind::Binary || !GMIME_IS_PART(part)) return part_bytes(part, crlf).size();
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
  if (!w) return 0;
  if (uint64_t n = 0; own_base64(w, nullptr, n)) return n;
  GMimeStream* null = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(w, null);
  uint64_t n = static_cast<uint64_t>(GMIME_STREAM_NULL(null)->written);
  g_object_unref(null);
  return n;
}

}  // namespace vrel::mime
