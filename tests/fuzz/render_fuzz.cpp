// libFuzzer target for the received-message parser. Besides looking for crashes it checks what
// the reading view relies on: every text it hands on is UTF-8, every listed attachment can be
// taken out again by its index with the size it was listed with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto r = vrel::render_message(raw);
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
