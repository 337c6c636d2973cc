#include "shell/launcher_badge.h"

#include <gio/gio.h>

namespace vrel {

void send_launcher_badge(const std::string& desktop_id, std::optional<uint32_t> count) noexcept {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return;
  }
  const gint64 n = count.value_or(0);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(n));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(n > 0));
  const std::string app_uri = "application://" + desktop_id + ".desktop";
  g_dbus_connection_emit_signal(bus, nullptr, "/se/tirva/vrel/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props), &err);
  g_clear_error(&err);
  g_object_unref(bus);
}

}  // namespace vrel
