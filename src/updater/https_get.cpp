#include "updater/https_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "util/text.h"

namespace vrel::updater {

namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  size_t max_bytes = 0;
  const ChunkCallback* on_chunk = nullptr;
  long bad_status = 0;
  bool too_large = false;
};

size_t on_write(char* ptr, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->bad_status = status;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->max_bytes && t->body.size() + len > t->max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body.empty()) {
    // One allocation for an announced length within the limit, instead of repeated growth.
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && (!t->max_bytes || static_cast<size_t>(announced) <= t->max_bytes))
      t->body.reserve(static_cast<size_t>(announced));
  }
  t->body.append(ptr, len);
  if (t->on_chunk && *t->on_chunk) {
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    (*t->on_chunk)(len, announced > 0 ? static_cast<uint64_t>(announced) : 0);
  }
  return len;
}

std::string describe(CURLcode code, const char* detail) {
  std::string d = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "adressen eller en omdirigering använder inte https (" + d + ")";
    case CURLE_PARTIAL_FILE: return "hämtningen avbröts innan hela filen kom fram (" + d + ")";
    case CURLE_OPERATION_TIMEDOUT: return "servern svarade inte i tid (" + d + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "serverns certifikat kunde inte verifieras (" + d + ")";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return "servern kunde inte nås (" + d + ")";
    case CURLE_TOO_MANY_REDIRECTS: return "för många omdirigeringar (" + d + ")";
    default: return "hämtningen misslyckades (" + d + ")";
  }
}

}  // namespace

bool is_https_url(const std::string& url) { return starts_with_ascii_ci(url, "https://") && url.size() > 8; }

Outcome<std::string> https_get(const std::string& url, const char* accept, const FetchLimits& limits,
                               const ChunkCallback& on_chunk) {
  if (!is_https_url(url)) return fail("adressen använder inte https (" + url + ")");
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("hämtningen kunde inte förberedas");
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.max_bytes = limits.max_bytes;
  t.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string accept_header = std::string("Accept: ") + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
  std::string agent = std::string("Vrel/") + build::kVersion;

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  if (limits.total_timeout_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  if (limits.connect_timeout_ms) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  if (limits.low_speed_seconds) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (t.bad_status) return fail("servern svarade med status " + std::to_string(t.bad_status));
  if (t.too_large) return fail("svaret är större än tillåtet");
  if (rc != CURLE_OK) return fail(describe(rc, errbuf));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("servern svarade med status " + std::to_string(status));
  return std::move(t.body);
}

}  // namespace vrel::updater
