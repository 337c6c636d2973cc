#include "mail/render.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "mail/encoded_words.h"
#include "mail/html_cid_pictures.h"
#include "mail/html_data_pictures.h"
#include "mail/html_text.h"
#include "mail/mime_parts.h"
#include "mail/picture_budget.h"
#include "mail/shown_body.h"
#include "files/names.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

struct ParsedMessage::Impl {
  GMimeStream* stream = nullptr;
  GByteArray* view = nullptr;  // the caller's bytes, lent to `stream` without a copy
  std::string copy;            // bytes of our own, when the raw text had to be changed
  GMimeMessage* message = nullptr;
  std::vector<GMimeObject*> text, html, attachments;  // borrowed from `message`
  bool crlf = true;  // the message's own line ends, for attached messages written out again

  // A read-only memory stream over bytes that outlive it. The stream does not own the array,
  // and the array only points at the bytes; neither is ever grown, so nothing is copied.
  void read_in_place(std::string_view bytes) {
    release();
    view = g_byte_array_new();
    view->data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
    view->len = static_cast<guint>(bytes.size());
    stream = g_mime_stream_mem_new_with_byte_array(view);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  }
  void release() {
    if (message) g_object_unref(message);
    if (stream) g_object_unref(stream);
    if (view) {
      view->data = nullptr;  // lent, not ours to free
      view->len = 0;
      g_byte_array_free(view, TRUE);
    }
    message = nullptr;
    stream = nullptr;
    view = nullptr;
  }
  ~Impl() { release(); }
};

namespace {

using Parts = std::vector<GMimeObject*>;

constexpr size_t kMaxDateLength = 16 * 1024;

bool is_inline_media(const std::string& type) {
  return type.rfind("image/", 0) == 0 || type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0;
}

bool is_attachment_disposition(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  const char* v = d ? g_mime_content_disposition_get_disposition(d) : nullptr;
  return v && g_ascii_strcasecmp(v, "attachment") == 0;
}

// The body-structure walk of RFC 8621 section 4.1.4: which parts are the text body, which the
// HTML body and which attachments. A null list stands for the JavaScript's null.
void parse_structure(const Parts& parts, const std::string& multipart_type, bool in_alternative, Parts* html_body,
                     Parts* text_body, Parts& attachments) {
  long text_length = text_body ? static_cast<long>(text_body->size()) : -1;
  long html_length = html_body ? static_cast<long>(html_body->size()) : -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    GMimeObject* part = parts[i];
    std::string type = mime::structure_type(part);
    bool is_multipart = GMIME_IS_MULTIPART(part);
    bool is_inline = !is_attachment_disposition(part) &&
                     (type == "text/plain" || type == "text/html" || is_inline_media(type)) &&
                     (i == 0 || (multipart_type != "related" &&
                                 (is_inline_media(type) || !mime::given_file_name(part).has_value())));
    if (is_multipart) {
      GMimeMultipart* mp = GMIME_MULTIPART(part);
      Parts sub;
      for (int k = 0, n = g_mime_multipart_get_count(mp); k < n; ++k) sub.push_back(g_mime_multipart_get_part(mp, k));
      std::string sub_type = type.substr(type.find('/') + 1);
      parse_structure(sub, sub_type, in_alternative || sub_type == "alternative", html_body, text_body, attachments);
    } else if (is_inline && !GMIME_IS_MESSAGE_PART(part)) {
      if (multipart_type == "alternative") {
        if (type == "text/plain" && text_body) text_body->push_back(part);
        else if (type == "text/html" && html_body) html_body->push_back(part);
        else if (type != "text/plain" && type != "text/html") attachments.push_back(part);
        continue;
      }
      if (in_alternative) {
        if (type == "text/plain") html_body = nullptr;
        if (type == "text/html") text_body = nullptr;
      }
      if (text_body) text_body->push_back(part);
      if (html_body) html_body->push_back(part);
      // Unlike RFC 8621, every inline picture, sound or film has its place in the attachment
      // list too, where the body shows it: drawn into the HTML where it can be, else listed, so
      // that it can always be opened and saved.
      if (is_inline_media(type)) attachments.push_back(part);
    } else {
      attachments.push_back(part);
    }
  }
  if (multipart_type == "alternative" && text_body && html_body) {
    // Only an HTML part was found: it stands for the text too, and the other way round.
    if (text_length == static_cast<long>(text_body->size()) && html_length != static_cast<long>(html_body->size()))
      for (size_t i = static_cast<size_t>(html_length); i < html_body->size(); ++i) text_body->push_back((*html_body)[i]);
    if (html_length == static_cast<long>(html_body->size()) && text_length != static_cast<long>(text_body->size()))
      for (size_t i = static_cast<size_t>(text_length); i < text_body->size(); ++i) html_body->push_back((*text_body)[i]);
  }
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view in) {
  size_t i = 0;
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  auto u = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    char q[4] = {B64[v >> 18], B64[(v >> 12) & 63], B64[(v >> 6) & 63], B64[v & 63]};
    out.append(q, 4);
  }
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += '=';
  }
}

std::string strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

bool preview_type(const std::string& mime) {
  return mime == "image/jpg" || mime == "image/png" || mime == "image/gif" || mime == "image/bmp" ||
         mime == "image/jpeg" || mime == "image/webp";
}

size_t data_uri_size(std::string_view mime, size_t bytes) { return 5 + mime.size() + 8 + (bytes + 2) / 3 * 4; }

// How many of `places`, in order, a picture of `uri_size` bytes may take within `room`, and
// what the HTML grows by with them; the count stops at `most`.
std::pair<uint64_t, uint64_t> copies_within(std::span<const CidPictures::Place> places, uint64_t uri_size, uint64_t room,
                                            uint64_t most) {
  uint64_t copies = 0, grown = 0;
  for (const auto& place : places) {
    if (copies == most) break;
    const uint64_t growth = uri_size > place.end - place.begin ? uri_size - (place.end - place.begin) : 0;
    if (growth > room - grown) break;
    grown += growth;
    ++copies;
  }
  return {copies, grown};
}

// The attached messages GMime built, in the order they begin (each one's own ones after it).
void collect_messages(GMimeObject* o, std::vector<GMimeObject*>& out) {
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (!m) return;
    out.push_back(o);
    if (GMimeObject* body = g_mime_message_get_mime_part(m)) collect_messages(body, out);
  } else if (GMIME_IS_MULTIPART(o)) {
    for (int i = 0, n = g_mime_multipart_get_count(GMIME_MULTIPART(o)); i < n; ++i)
      collect_messages(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), out);
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// GMime writes an attached message out again from what it kept of it (a NUL ends a value and
// the next field joins it, lines it drops are lost), so each is saved and forwarded from its
// place in the text instead: the guard's walk found the places in the order GMime builds the
// messages. When the two disagree in number or in any message's first field, nothing is kept
// and GMime writes them out as before.
void keep_sent_messages(GMimeObject* root, std::string_view raw, const std::vector<mime::TextRange>& places) {
  std::vector<GMimeObject*> parts;
  if (root) collect_messages(root, parts);
  std::vector<std::string_view> sent;
  for (const mime::TextRange& r : places)
    if (r.begin != mime::kNoPlace) sent.push_back(raw.substr(r.begin, r.end - r.begin));
  if (parts.empty() || parts.size() != sent.size()) return;
  for (size_t i = 0; i < parts.size(); ++i) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(parts[i]));
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
    const auto written = mime::first_message_field_name(sent[i]);
    const bool has = list && g_mime_header_list_get_count(list) > 0;
    if (has != written.has_value()) return;
    if (!has) continue;
    const std::string_view built = g_mime_header_get_name(g_mime_header_list_get_header_at(list, 0));
    const bool renamed = built.size() > mime::kUnreadPrefix.size() &&
                         same_name(built.substr(0, mime::kUnreadPrefix.size()), mime::kUnreadPrefix) &&
                         same_name(built.substr(mime::kUnreadPrefix.size()), *written);
    if (!same_name(built, *written) && !renamed) return;
  }
  for (size_t i = 0; i < parts.size(); ++i) mime::keep_sent_bytes(parts[i], sent[i]);
}

// What the reader sees of the body lists: the HTML, in pieces, when the HTML body holds any,
// and the text.
struct ShownBody {
  bool has_html = false;
  std::vector<std::string> html;
  std::string text;
  // The places the HTML body's pictures are drawn at, by part.
  std::optional<PicturePlaces> places;
  std::unordered_map<GMimeObject*, size_t> picture_place;
};

bool is_picture(GMimeObject* part) { return mime::structure_type(part).rfind("image/", 0) == 0; }

// Every entry of a body list is shown, in order: HTML parts each as a piece of one document with
// a text part among them as its text and a picture drawn in its place; without HTML the texts one
// after another. A body of one part is that part, as it was written. Sounds, films and the
// pictures of a text body are listed with the attachments.
ShownBody shown_body(const ParsedMessage::Impl& p) {
  ShownBody b;
  using mime::PartKind;
  // HTML parts are decoded once, for the HTML and for the text.
  std::unordered_map<GMimeObject*, std::string> html_of;
  for (GMimeObject* part : p.html)
    if (mime::part_kind(part) == PartKind::Html) html_of.emplace(part, mime::part_bytes(part, p.crlf));
  for (GMimeObject* part : p.text)
    if (mime::part_kind(part) == PartKind::Html && !html_of.count(part)) html_of.emplace(part, mime::part_bytes(part, p.crlf));

  std::vector<std::string> texts;
  for (GMimeObject* part : p.text) {
    switch (mime::part_kind(part)) {
      case PartKind::Text: texts.push_back(mime::part_bytes(part, p.crlf)); break;
      case PartKind::Html: texts.push_back(html_to_text(html_of.at(part))); break;
      default: break;
    }
  }
  b.text = texts.size() == 1 ? std::move(texts.front()) : join_body_texts(texts, p.crlf);

  b.has_html =
      std::any_of(p.html.begin(), p.html.end(), [](GMimeObject* part) { return mime::part_kind(part) == PartKind::Html; });
  if (!b.has_html) return b;
  std::vector<std::pair<size_t, GMimeObject*>> pictures;  // a piece left for a picture's place
  for (GMimeObject* part : p.html) {
    switch (mime::part_kind(part)) {
      case PartKind::Html: b.html.push_back(std::move(html_of.at(part))); break;
      case PartKind::Text:
        if (std::string text = mime::part_bytes(part, p.crlf); !text.empty()) b.html.push_back(plain_text_as_html(text));
        break;
      default:
        if (is_picture(part)) {
          pictures.emplace_back(b.html.size(), part);
          b.html.emplace_back();
        }
        break;
    }
  }
  if (!pictures.empty()) {
    b.places.emplace(b.html);
    for (size_t n = 0; n < pictures.size(); ++n) {
      b.html[pictures[n].first] = b.places->piece(n);
      b.picture_place.emplace(pictures[n].second, n);
    }
  }
  return b;
}

std::vector<AddressEntry> addresses(GMimeObject* obj, const char* name) {
  auto raw = mime::last_header(obj, name);
  return raw ? address_list_of(*raw) : std::vector<AddressEntry>{};
}

}  // namespace

ParsedMessage::ParsedMessage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ParsedMessage::ParsedMessage(ParsedMessage&&) noexcept = default;
ParsedMessage& ParsedMessage::operator=(ParsedMessage&&) noexcept = default;
ParsedMessage::~ParsedMessage() = default;

std::optional<ParsedMessage> ParsedMessage::parse(std::string_view raw) {
  mime::ensure_init();
  auto impl = std::make_unique<Impl>();
  size_t eol = raw.find('\n');
  impl->crlf = eol == std::string_view::npos || (eol > 0 && raw[eol - 1] == '\r');
  auto construct = [&](std::string_view bytes) {
    impl->read_in_place(bytes);
    GMimeParser* parser = g_mime_parser_new_with_stream(impl->stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
    impl->message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
  };
  // GMime's lengths are 32-bit; a larger text is not a message we can read.
  if (raw.size() >= G_MAXUINT) return std::nullopt;
  // GMime reads the address fields and a few others of every message's header section (attached
  // messages' too) while it builds the message, and some crafted shapes cost it far more than
  // their length or overflow its stack: such fields go in under a name it keeps unread, and our
  // own readers take them.
  std::vector<mime::TextRange> attached_messages;
  if (auto guarded = mime::guard_header_sections(raw, &attached_messages)) {
    impl->copy = std::move(*guarded);
    construct(impl->copy);
  } else {
    construct(raw);
  }
  if (impl->message) keep_sent_messages(g_mime_message_get_mime_part(impl->message), raw, attached_messages);
  if (!impl->message && !raw.empty()) {
    // Text that does not start with a header (a forwarded fragment, a digest part): read it as a
    // body without headers rather than lose it.
    impl->copy = (impl->crlf ? "\r\n" : "\n") + std::string(raw);
    construct(impl->copy);
  }
  if (!impl->message) return std::nullopt;
  if (GMimeObject* root = g_mime_message_get_mime_part(impl->message))
    parse_structure({root}, "mixed", false, &impl->html, &impl->text, impl->attachments);
  return ParsedMessage(std::move(impl));
}

size_t ParsedMessage::attachment_count() const { return impl_->attachments.size(); }

ForwardedPart ParsedMessage::attachment(size_t position) const {
  GMimeObject* part = impl_->attachments.at(position);
  ForwardedPart f;
  f.mime = mime::part_mime_type(part);
  f.name = mime::attachment_file_name(part, position, f.mime);
  f.bytes = mime::part_bytes(part, impl_->crlf);
  return f;
}

std::string data_uri(std::string_view mime, std::string_view bytes) {
  std::string s = "data:";
  s += mime;
  s += ";base64,";
  append_base64(s, bytes);
  return s;
}

Result<RenderedMessage> render_message(std::string_view raw, std::optional<ParsedMessage>* keep, uint64_t picture_pixels) {
  auto parsed = ParsedMessage::parse(raw);
  if (!parsed) return AppError::other(UNREADABLE_MESSAGE);
  const auto& p = parsed->impl();
  GMimeObject* msg = GMIME_OBJECT(p.message);
  RenderedMessage r;

  auto from = addresses(msg, "From");
  if (!from.empty()) {
    r.from_name = from.front().name;
    r.from_addr = from.front().addr;
  }
  ShownBody body = shown_body(p);
  r.text = std::move(body.text);

  // Everything the message draws shares one total, in the order it comes: the HTML's own data:
  // pictures first, then inlined pictures and previews in the order of the parts.
  PictureBudget pictures(picture_pixels);
  uint64_t html_size = 0;
  for (std::string& piece : body.html) {
    bound_data_pictures(piece, pictures);
    html_size += piece.size();
  }

  // What inlining may add to the HTML: one picture used many times would otherwise multiply
  // (2,000 references to one 200 kB picture made 533 MB).
  uint64_t inline_room = inline_growth_limit(raw.size());
  // The HTML's "cid:" picture addresses, read once for all parts when the first part with a
  // Content-ID or a place in the body comes: one search of the HTML for every such part took
  // minutes with thousands of them beside a large body.
  std::optional<CidPictures> cid_places;
  const bool cid_readable = body.has_html && html_size <= inline_search_limit(raw.size());
  auto read_places = [&] {
    if (!cid_places) cid_places.emplace(std::span<const std::string>(body.html));
  };
  // Draws the part at the places that name `id`, as many of them as the room and the total
  // allow; false when it is drawn nowhere.
  auto inline_at = [&](const std::string& id, GMimeObject* part, const std::string& mime_type) {
    read_places();
    auto places = cid_places->places(id);
    if (places.empty()) return false;
    // A part that cannot be inlined even once, or that is no picture the web view may draw as
    // often as it is copied (no size read from its header, past the limits, or its drawings
    // together past what is left of the message's total), is listed instead, so that it can
    // still be saved and opened. Every copy is a drawing of its own in the web view: one
    // picture referenced 2,000 times took it to 6.6 GB.
    std::string bytes = mime::part_bytes(part, p.crlf);
    // No picture may be drawn more often than the total holds drawings at the floor, so the
    // count stops one past that: many parts of one id then cost a short count each, not one
    // over the thousands of places that id may have.
    const uint64_t most = pictures.left() / PICTURE_PIXEL_FLOOR + 1;
    const auto [copies, growth] = copies_within(places, data_uri_size(mime_type, bytes.size()), inline_room, most);
    if (copies == 0 || !pictures.admit(mime_type, bytes, copies)) return false;
    inline_room -= growth;
    cid_places->take(id, copies, data_uri(mime_type, bytes));
    return true;
  };
  for (size_t pos = 0; pos < p.attachments.size(); ++pos) {
    GMimeObject* part = p.attachments[pos];
    std::string mime_type = mime::part_mime_type(part);
    bool drawn_in_place = false;
    if (cid_readable) {
      // The HTML's own references by Content-ID come first; a picture it references is not
      // drawn a second time in its place among the body parts.
      bool referenced = false;
      if (auto cid = mime::last_id_header(part, "Content-ID")) {
        const std::string id = strip_angles(*cid);
        read_places();
        referenced = !id.empty() && !cid_places->places(id).empty();
        if (referenced && inline_at(id, part, mime_type)) continue;
      }
      // A picture among the body parts is drawn in its place and still listed, without a
      // preview (it is on the screen already), so that it can be opened, saved and forwarded
      // like the photos a phone sends.
      if (auto place = body.picture_place.find(part); !referenced && place != body.picture_place.end())
        drawn_in_place = inline_at(body.places->id(place->second), part, mime_type);
    }
    AttachmentInfo a;
    a.index = pos;
    a.name = mime::attachment_file_name(part, pos, mime_type);
    a.mime = mime_type;
    a.dangerous = is_dangerous_attachment(a.name);
    if (preview_type(mime_type) && !a.dangerous && !drawn_in_place) {
      std::string bytes = mime::part_bytes(part, p.crlf);
      a.size = bytes.size();
      // Only a picture whose header tells a size the web view can draw, within what is left of
      // the message's total, gets a preview.
      if (bytes.size() <= PREVIEW_LIMIT && pictures.admit(mime_type, bytes)) a.image = data_uri(mime_type, bytes);
    } else {
      a.size = mime::part_size(part, p.crlf);
    }
    r.attachments.push_back(std::move(a));
  }
  if (cid_places && cid_places->any_taken()) cid_places->write(body.html);
  if (body.places)
    std::erase_if(body.html, [&](const std::string& piece) { return body.places->left(piece); });
  if (body.has_html) r.html = join_html_pieces(std::move(body.html));

  std::vector<std::string> refs;
  if (auto raw_refs = mime::last_header(msg, "References")) refs = header_text_list(*raw_refs);
  if (auto mid = mime::last_id_header(msg, "Message-ID"); mid && !mid->empty()) {
    r.message_id = *mid;
    refs.push_back(*mid);
  }
  for (const auto& id : refs) {
    if (!r.references.empty()) r.references += ' ';
    r.references += "<" + strip_angles(id) + ">";
  }

  if (auto s = mime::last_header(msg, "Subject")) {
    // Ill-formed text a word may carry is repaired like every other text the page gets.
    r.subject = utf8_lossy(trim(decode_header_text(*s)));
  }
  r.reply_to = addresses(msg, "Reply-To");
  r.to = addresses(msg, "To");
  r.cc = addresses(msg, "Cc");
  if (auto d = mime::last_header(msg, "Date")) {
    // No date is this long; GMime reads one in many times its size of memory.
    if (d->size() > kMaxDateLength) d->resize(kMaxDateLength);
    if (GDateTime* dt = g_mime_utils_header_decode_date(d->c_str())) {
      r.date = g_date_time_to_unix(dt);
      g_date_time_unref(dt);
    }
  }
  if (keep) *keep = std::move(parsed);
  return r;
}

Result<ForwardedPart> attachment_of_raw(std::string_view raw, uint64_t index) {
  auto parsed = ParsedMessage::parse(raw);
  if (!parsed) return AppError::other(UNREADABLE_MESSAGE);
  if (index >= parsed->attachment_count()) return AppError::other(ATTACHMENT_NOT_FOUND);
  return parsed->attachment(static_cast<size_t>(index));
}

Result<std::vector<ForwardedPart>> attachments_of_raw(std::string_view raw, const std::vector<uint64_t>& indexes) {
  auto parsed = ParsedMessage::parse(raw);
  if (!parsed) return AppError::other(UNREADABLE_MESSAGE);
  std::vector<ForwardedPart> parts;
  parts.reserve(indexes.size());
  for (uint64_t index : indexes) {
    if (index >= parsed->attachment_count()) return AppError::other(ATTACHMENT_NOT_FOUND);
    parts.push_back(parsed->attachment(static_cast<size_t>(index)));
  }
  return parts;
}

void attachment_list(const ParsedMessage& message, const std::function<bool(ForwardedPart&&)>& each) {
  for (size_t i = 0; i < message.attachment_count(); ++i)
    if (!each(message.attachment(i))) return;
}

}  // namespace vrel
