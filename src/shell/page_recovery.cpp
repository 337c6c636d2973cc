#include "shell/page_recovery.h"

#include <algorithm>

#include "util/text.h"

namespace vrel {

PageRecovery choose_page_recovery(bool asked, int64_t since_last_ms, int64_t window_ms, bool message_shown) {
  if (asked) return PageRecovery::Nothing;
  const bool soon_again = since_last_ms >= 0 && since_last_ms < window_ms;
  if (!soon_again) return PageRecovery::ReloadPage;
  // The plain message has no script and holds almost nothing; should even it end at once, it is
  // left as it is rather than loaded over and over.
  return message_shown ? PageRecovery::Nothing : PageRecovery::PlainMessage;
}

std::string reloaded_page_uri(const std::string& page_uri) {
  return page_uri + (page_uri.find('?') == std::string::npos ? "?" : "&") + kReloadedMark;
}

namespace {

// The address as the value of a double-quoted attribute: its "&" between query parts and any
// quote or bracket kept as text.
std::string html_attribute(const std::string& text) {
  std::string out;
  append_html_escaped(out, text);
  return out;
}

}  // namespace

std::string plain_page_message(const std::string& page_uri) {
  return R"(<!DOCTYPE html>
<html lang="sv"><head><meta charset="utf-8"><title>Vrel</title>
<style>
body { margin: 0; background: #f6f1e9; color: #24201c; font: 20px/1.55 system-ui, sans-serif; }
main { max-width: 34em; margin: 12vh auto 0; padding: 0 1.5em; }
h1 { font-size: 1.35em; font-weight: 600; margin: 0 0 0.8em; }
p { margin: 0 0 1em; }
a { display: inline-block; margin-top: 0.4em; padding: 0.45em 1.1em; border-radius: 8px; background: #2f6f5e;
    color: #fff; text-decoration: none; font-weight: 600; }
</style></head>
<body><main>
<h1>Vrel kunde inte visa fönstret</h1>
<p>Fönstret slutade fungera två gånger på kort tid, så Vrel laddar inte om det igen av sig självt.
Vrel fortsätter att skicka och hämta vrel i bakgrunden.</p>
<p>Stäng Vrel och starta programmet igen, eller försök en gång till här.</p>
<p><a id="retry" href=")" + html_attribute(reloaded_page_uri(page_uri)) + R"(">Försök igen</a></p>
<p>Om det händer igen, visa gärna det här för den som hjälper dig med datorn.</p>
</main></body></html>
)";
}

unsigned web_memory_limit_mb(uint64_t ram_mb) {
  return static_cast<unsigned>(std::clamp<uint64_t>(ram_mb / 4, 1024, 2048));
}

}  // namespace vrel
