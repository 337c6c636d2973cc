#pragma once
// What GMime builds of a crafted mail once the header guard has read it, for the guard's tests.
#include <gmime/gmime.h>

#include <cstddef>
#include <functional>
#include <string>

#include "mail/header_guard.h"
#include "mail/mime_parts.h"

namespace vrel::test {

using BuiltObject = std::function<void(GMimeObject*, std::size_t)>;

// Calls f(object, depth) for every object of the tree: a message's own part at the message's
// depth, an attached message and a multipart's parts one deeper than their container.
inline void each_object(GMimeObject* o, std::size_t depth, const BuiltObject& f) {
  if (!o) return;
  f(o, depth);
  if (GMIME_IS_MESSAGE(o)) {
    each_object(g_mime_message_get_mime_part(GMIME_MESSAGE(o)), depth, f);
  } else if (GMIME_IS_MESSAGE_PART(o)) {
    each_object(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))), depth + 1, f);
  } else if (GMIME_IS_MULTIPART(o)) {
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
      each_object(g_mime_multipart_get_part(GMIME_MULTIPART(o), i), depth + 1, f);
  }
}

// Parses the guarded text of `raw` (the raw text when the guard changes nothing) as the reading
// does, and calls f(object, depth) for every object GMime builds of it.
inline void each_built_object(const std::string& raw, const BuiltObject& f) {
  mime::ensure_init();
  const std::string text = mime::guard_header_sections(raw).value_or(raw);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  each_object(GMIME_OBJECT(message), 0, f);
  if (message) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
}

}  // namespace vrel::test
