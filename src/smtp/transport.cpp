#include "smtp/transport.h"

#include <unistd.h>

#include <climits>

#include "accounts/accounts_file.h"
#include "accounts/presets.h"
#include "net/tls_context.h"
#include "util/utf8.h"

namespace vrel::smtp {

namespace {
bool has_8bit(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}
}  // namespace

SmtpOptions& smtp_options() {
  static SmtpOptions options;
  return options;
}

std::string hello_name_for(const std::optional<std::string>& name) {
  constexpr std::string_view fallback = "[127.0.0.1]";
  if (!name || name->empty() || !safe_in_command(*name)) return std::string(fallback);
  for (size_t i = 0; i < name->size();) {
    char32_t cp;
    size_t n = utf8_decode_at(*name, i, cp);
    if (n == 0) return std::string(fallback);
    i += n;
  }
  return *name;
}

std::string hello_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return hello_name_for(std::nullopt);
  return hello_name_for(std::string(buf));
}

std::string smtp_login_name(const Account& account) {
  return provider_by_key(account.provider) ? account.email : login_name(account);
}

Result<SmtpSettings> smtp_transport(const Account& account, const std::string& password, net::Millis limit) {
  SmtpSettings s;
  s.host = account.smtp_host;
  s.port = account.smtp_port;
  s.tls_mode = account.smtp_port == 465 ? TlsMode::Implicit : TlsMode::StartTls;
  s.tls = smtp_options().tls;
  // A missing extra root is left out by the context itself; only a context that cannot be
  // made at all stops here.
  if (auto ctx = net::tls_context(s.tls); !ctx) return AppError::other("TLS-fel: " + ctx.error().message);
  s.user = smtp_login_name(account);
  s.password = password;
  s.hello_name = hello_name();
  s.time_limit = limit;
  return s;
}

Status test_smtp(const Account& account, const std::string& password) {
  auto settings = smtp_transport(account, password, smtp_options().test_limit);
  if (!settings) return settings.error();
  auto conn = SmtpConnection::open(*settings);
  if (!conn) return smtp_error_record(account.smtp_host, account.smtp_port, conn.error());
  auto noop = conn->noop();
  bool noop_ok = noop.ok() && noop->code == 250;
  auto quit = conn->quit();
  conn->close();
  if (!quit) return smtp_error_record(account.smtp_host, account.smtp_port, quit.error());
  if (!noop && noop.error().kind == SmtpFailureKind::BadReply)
    return smtp_error_record(account.smtp_host, account.smtp_port, noop.error());
  if (!noop_ok) return offline_error();
  return {};
}

Status send_message(const Account& account, const std::string& password, const Envelope& envelope,
                    std::string_view raw, const DeliveryHooks& hooks) {
  auto settings = smtp_transport(account, password, smtp_options().send_limit);
  if (!settings) return settings.error();
  auto conn = SmtpConnection::open(*settings);
  if (!conn) return smtp_error_record(account.smtp_host, account.smtp_port, conn.error());
  std::string seven_bit;
  if (hooks.seven_bit_form && !conn->extensions().count("8BITMIME") && has_8bit(raw)) {
    seven_bit = hooks.seven_bit_form(raw);
    raw = seven_bit;
  }
  auto sent = conn->send(envelope, raw, hooks.before_final_dot);
  if (!sent) {
    conn->close();
    return smtp_error_record(account.smtp_host, account.smtp_port, sent.error());
  }
  if (hooks.accepted) hooks.accepted();
  // The message is accepted; how the goodbye goes does not matter any more.
  (void)conn->quit();
  conn->close();
  return {};
}

}  // namespace vrel::smtp
