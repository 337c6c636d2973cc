// The desktop commands: starting at login, the unread count in the title and the launcher
// badge, and printing the page.
#include "commands/desktop_commands.h"

#include "commands/groups.h"
#include "platform/autostart.h"

namespace vrel {

std::string unread_title(uint32_t count) {
  if (count == 0) return "Vrel";
  if (count == 1) return "Vrel \u2013 1 oläst";
  return "Vrel \u2013 " + std::to_string(count) + " olästa";
}

namespace {

void set_autostart(CommandCall& c) {
  bool enabled = c.args().boolean("enabled");
  if (auto s = set_autostart_entry(enabled); !s)
    return c.answer_error(AppError::other("Inställningen kunde inte sparas (" + s.error().message + ")."));
  c.answer(nullptr);
}

void get_autostart(CommandCall& c) { c.answer(autostart_entry_exists()); }

// The picture of the count is for task bars that show one; it is checked and not used here
// (the launcher signal carries the number).
void read_badge_picture(const Args& args) {
  const nlohmann::json* v = args.opt_value("iconRgba");
  if (!v) return;
  if (!v->is_array()) args.fail("iconRgba", json_type_error(*v, "a sequence"));
  for (const auto& b : *v) {
    if (b.is_number_unsigned() || b.is_number_integer()) {
      auto i = b.get<int64_t>();
      if (b.is_number_unsigned() && b.get<uint64_t>() > 255) i = 256;
      if (i < 0 || i > 255) args.fail("iconRgba", "invalid value: integer `" + b.dump() + "`, expected u8");
    } else {
      args.fail("iconRgba", json_type_error(b, "u8"));
    }
  }
}

void set_unread_badge(CommandCall& c) {
  auto args = c.args();
  uint32_t count = args.u32("count");
  read_badge_picture(args);
  auto& shell = c.state().app;
  if (shell) {
    shell->set_window_title(unread_title(count));
    shell->set_badge(count > 0 ? std::optional<uint32_t>(count) : std::nullopt);
  }
  c.answer(nullptr);
}

void print_page(CommandCall& c) {
  auto& shell = c.state().app;
  std::string error = "fönstret finns inte";
  if (!shell || !shell->print_page(error))
    return c.answer_error(AppError::other("Utskriften kunde inte startas (" + error + ")."));
  c.answer(nullptr);
}

}  // namespace

void register_desktop_commands(CommandTable& t) {
  t.add_sync("set_autostart", set_autostart);
  t.add_sync("get_autostart", get_autostart);
  t.add_sync("set_unread_badge", set_unread_badge);
  t.add_sync("print_page", print_page);
}

}  // namespace vrel
