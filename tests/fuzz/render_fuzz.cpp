// libFuzzer target for the received-message parser. Besides looking for crashes it checks what
// the reading view relies on: every text it hands on is UTF-8, every listed attachment can be
// taken out again by its index with the size it was listed with, and GMime gets no message
// header section with more of address fields than the guard lets through.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include <gmime/gmime.h>

#include "html_rewrite_check.h"
#include "mail/header_guard.h"
#include "mail/html_text.h"
#include "mail/render.h"
#include "util/utf8.h"

namespace {

#define require(ok) check(ok, #ok)

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "render_fuzz: %s does not hold\n", what);
  std::abort();
}

bool utf8(const std::string& s) { return vrel::utf8_lossy(s) == s; }

bool is_address_name(std::string_view n) {
  return n == "From" || n == "To" || n == "Cc" || n == "Bcc" || n == "Reply-To" || n == "Sender";
}

// Every message GMime builds from the guarded text (attached ones at any depth) holds address
// fields within the guard's bounds: a section the guard missed is one that GMime may read in
// time that grows with its square, or recurse on until its stack runs out.
void require_guarded(GMimeObject* o) {
  if (!o) return;
  if (GMIME_IS_MESSAGE_PART(o)) return require_guarded(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))));
  if (GMIME_IS_MULTIPART(o)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      require_guarded(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
    return;
  }
  if (!GMIME_IS_MESSAGE(o)) return;
  size_t bytes = 0, colons = 0;
  GMimeHeaderList* list = g_mime_object_get_header_list(o);
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* v = g_mime_header_get_raw_value(h);
    if (!v || !is_address_name(g_mime_header_get_name(h))) continue;
    std::string_view value(v);
    bytes += value.size();
    colons += static_cast<size_t>(std::count(value.begin(), value.end(), ':'));
  }
  require(bytes <= vrel::mime::kGuardLength && colons <= vrel::mime::kGuardColons);
  require_guarded(g_mime_message_get_mime_part(GMIME_MESSAGE(o)));
}

void require_guarded(std::string_view raw) {
  auto guarded = vrel::mime::guard_header_sections(raw);
  if (!guarded) return;
  // What the guard changed it can take back, so an attached message is saved as it came.
  if (raw.find(vrel::mime::kUnreadPrefix) == std::string_view::npos)
    require(vrel::mime::unguard_header_sections(*guarded) == raw);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(guarded->data(), guarded->size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  require_guarded(GMIME_OBJECT(message));
  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto r = vrel::render_message(raw);
  require_guarded(raw);
  html_rewrite_check::require_only_picture_addresses_change(raw);
  html_rewrite_check::require_cid_pictures_only_at_their_addresses(raw);
  if (!r.ok()) {
    require(r.error().message == vrel::UNREADABLE_MESSAGE);
    return 0;
  }
  require(utf8(r->text) && utf8(r->subject) && utf8(r->from_name) && utf8(r->from_addr));
  if (r->html) require(utf8(*r->html));
  uint64_t last = 0;
  for (size_t i = 0; i < r->attachments.size(); ++i) {
    const auto& a = r->attachments[i];
    require(i == 0 || a.index > last);
    last = a.index;
    require(utf8(a.name) && !a.name.empty());
    auto part = vrel::attachment_of_raw(raw, a.index);
    require(part.ok());
    require(part->bytes.size() == a.size);
    require(part->name == a.name);
  }
  // The conversion gets decoded text; from UTF-8 it must give UTF-8.
  require(utf8(vrel::html_to_text(vrel::utf8_lossy(raw))));
  return 0;
}
