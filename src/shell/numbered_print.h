#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace vrel {

// Prints what the web view shows, with "Sida N av M" at the bottom right of every page.
//
// The web view draws no page-margin boxes, so its pages cannot number themselves. Instead GTK's
// print operation asks for the printer and paper; the web view then prints into a PDF of that
// paper in a private folder, and the print operation prints those pages with the numbers drawn
// in their bottom margin. With `export_pdf` set, no dialog opens and the numbered pages go into
// that file on A4 (tests read it). Runs on the main thread and returns when printing is over.
// A print whose pages the web view has not laid out within `layout_limit_ms` is given up.
constexpr int kPrintLayoutLimitMs = 120'000;
void print_with_page_numbers(WebKitWebView* view, GtkWindow* parent, const std::string& export_pdf,
                             int layout_limit_ms = kPrintLayoutLimitMs);

}  // namespace vrel
