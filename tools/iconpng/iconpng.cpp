// Build tool: writes the program icon as <dir>/32x32/se.tirva.vrel.png and
// <dir>/128x128/se.tirva.vrel.png, for the desktop entry and docks.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/window_icon.h"

// Exits with 2 on wrong usage and 1 when a PNG cannot be saved. It stops at the first failed save,
// so the 32 pixel file may exist without the 128 one.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <icon folder>\n", argv[0]);
    return 2;
  }
  const vrel::WindowIcon icon = vrel::make_window_icon();
  // The pixbuf borrows the pixels without copying or freeing them, so icon must outlive base. The
  // row stride is four bytes per pixel, RGBA.
  GdkPixbuf* base = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, vrel::kIconSize, vrel::kIconSize,
                                             vrel::kIconSize * 4, nullptr, nullptr);
  for (int size : {32, 128}) {
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / name;
    std::filesystem::create_directories(dir);
    // The extra reference when no scaling is needed lets the unref below release either result
    // alike, leaving base alive for the next size.
    GdkPixbuf* scaled = size == vrel::kIconSize ? GDK_PIXBUF(g_object_ref(base))
                                                : gdk_pixbuf_scale_simple(base, size, size, GDK_INTERP_BILINEAR);
    GError* err = nullptr;
    const std::string file = (dir / "se.tirva.vrel.png").string();
    if (!gdk_pixbuf_save(scaled, file.c_str(), "png", &err, nullptr)) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), err ? err->message : "kunde inte skrivas");
      return 1;
    }
    g_object_unref(scaled);
  }
  g_object_unref(base);
  return 0;
}
