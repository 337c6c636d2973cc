// libFuzzer target for the received-message parser. Besides looking for crashes it checks what
// the reading view relies on: every text it hands on is UTF-8, every listed attachment can be
// taken out again by its index with the size it was listed with, and GMime gets no header
// section beyond the guard's bounds, nor more over the whole mail than its budget, weighed as it weighs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string_view>

#include <gmime/gmime.h>

#include "gmime_weighed_cost.h"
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

bool same_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_prefixed(std::string_view name) {
  return name.size() >= vrel::mime::kUnreadPrefix.size() &&
         same_ci(name.substr(0, vrel::mime::kUnreadPrefix.size()), vrel::mime::kUnreadPrefix);
}

// Whether the raw text holds a field `name`, at the start of a line, with this value: where the
// guard renamed a field, the sender wrote it under its own name.
bool sent_as(std::string_view raw, std::string_view name, std::string_view value) {
  for (size_t at = raw.find(name); at != std::string_view::npos; at = raw.find(name, at + 1)) {
    if (at > 0 && raw[at - 1] != '\n') continue;
    size_t colon = at + name.size();
    while (colon < raw.size() && (raw[colon] == ' ' || raw[colon] == '\t')) ++colon;
    if (colon < raw.size() && raw[colon] == ':' && raw.substr(colon + 1, value.size()) == value) return true;
  }
  return false;
}

// Every header section GMime builds (messages and parts, attached ones at any depth) is within
// the guard's bounds: a section the guard missed is one that GMime may read in time that grows
// with its square, recurse on until its stack runs out, or read in many times its size of
// memory. No field reads as one the guard renamed unless the guard renamed it, and no more than
// kMaxNesting containers are open.
void require_guarded(GMimeObject* o, std::string_view raw, size_t depth, size_t& cost) {
  if (!o) return;
  cost += vrel::test::weighed_cost(o);
  size_t bytes = 0, colons = 0;
  GMimeHeaderList* list = g_mime_object_get_header_list(o);
  for (int i = 0; list && i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* v = g_mime_header_get_raw_value(h);
    const char* n = g_mime_header_get_name(h);
    if (!v || !n) continue;
    const std::string_view name(n), value(v);
    if (is_prefixed(name)) {
      const std::string_view own = name.substr(vrel::mime::kUnreadPrefix.size());
      if (vrel::mime::guarded_field_name(own)) require(sent_as(raw, own, value));
      continue;
    }
    if (GMIME_IS_MESSAGE(o) && is_address_name(name)) {
      bytes += value.size();
      colons += static_cast<size_t>(std::count(value.begin(), value.end(), ':'));
    } else if (same_ci(name, "Content-Type") || same_ci(name, "Content-Disposition")) {
      require(value.size() <= vrel::mime::kLongParameterField);
    } else if (vrel::mime::guarded_field_name(name)) {
      require(value.size() <= vrel::mime::kGuardLength);
    }
  }
  require(bytes <= vrel::mime::kGuardLength && colons <= vrel::mime::kGuardColons);
  // kMaxFields of the sender's, a short form the guard put before each, its few marks and the
  // one unread field holding the rest.
  require(!list || static_cast<size_t>(g_mime_header_list_get_count(list)) <= 2 * vrel::mime::kMaxFields + 5);
  if (GMIME_IS_MESSAGE(o)) return require_guarded(g_mime_message_get_mime_part(GMIME_MESSAGE(o)), raw, depth, cost);
  // A container GMime follows (a multipart without a boundary it does not: it has no parts).
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    require(!m || depth < vrel::mime::kMaxNesting);
    return require_guarded(GMIME_OBJECT(m), raw, depth + 1, cost);
  }
  if (GMIME_IS_MULTIPART(o)) {
    require(g_mime_multipart_get_count(GMIME_MULTIPART(o)) == 0 || depth < vrel::mime::kMaxNesting);
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      require_guarded(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), raw, depth + 1, cost);
  }
}

// What GMime builds of the text the reading view hands it (the guarded text, or the raw one when
// the guard changed nothing) holds to the guard's bounds; what the guard changed it can take
// back, so that an attached message is saved as it came.
void require_guarded(std::string_view raw) {
  auto guarded = vrel::mime::guard_header_sections(raw);
  if (guarded) require(vrel::mime::unguard_header_sections(*guarded) == raw);
  const std::string_view text = guarded ? std::string_view(*guarded) : raw;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  size_t cost = 0;
  require_guarded(GMIME_OBJECT(message), raw, 0, cost);
  // Over the whole mail, past which the rest is one part of three fields of the guard's own.
  require(cost <= vrel::mime::build_budget(raw.size()) + vrel::mime::kPartCost + 3 * vrel::mime::kFieldCost);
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
