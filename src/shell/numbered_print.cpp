#include "shell/numbered_print.h"

#include <glib/gstdio.h>
#include <poppler.h>
#include <unistd.h>

#include <cstdio>

namespace vrel {

namespace {

// The page margins of the stylesheet's print rules; the number sits in the bottom one.
constexpr double kMarginMm = 15.0;
constexpr double kPointsPerMm = 72.0 / 25.4;

// One print: the web view's PDF of the chosen paper and its pages once they are laid out.
struct NumberedPrint {
  WebKitWebView* view = nullptr;
  std::string pages_pdf;
  WebKitPrintOperation* web_op = nullptr;
  bool laid_out = false;
  bool failed = false;
  // The web process may hang or be gone: a print whose pages do not come is given up.
  gint64 layout_limit_us = 0;
  gint64 started_us = 0;
  PopplerDocument* doc = nullptr;

  void reset() {
    if (doc) g_object_unref(doc);
    doc = nullptr;
    if (web_op) {
      // A print given up must hear nothing more from the web view: this print is gone by then.
      g_signal_handlers_disconnect_by_data(web_op, this);
      g_object_unref(web_op);
    }
    web_op = nullptr;
    laid_out = failed = false;
    g_unlink(pages_pdf.c_str());
  }
};

std::string page_number_text(int page, int pages) {
  return "Sida " + std::to_string(page) + " av " + std::to_string(pages);
}

void report(const char* what) { std::fprintf(stderr, "vrel: utskriften misslyckades: %s\n", what); }

void web_print_finished(WebKitPrintOperation*, gpointer data) { static_cast<NumberedPrint*>(data)->laid_out = true; }

void web_print_failed(WebKitPrintOperation*, GError* err, gpointer data) {
  report(err ? err->message : "okänt fel");
  static_cast<NumberedPrint*>(data)->failed = true;
}

// The paper the user chose, with the margins of the print rules.
GtkPageSetup* paper_with_margins(GtkPageSetup* chosen) {
  GtkPageSetup* page = chosen ? gtk_page_setup_copy(chosen) : gtk_page_setup_new();
  gtk_page_setup_set_top_margin(page, kMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(page, kMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(page, kMarginMm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(page, kMarginMm, GTK_UNIT_MM);
  return page;
}

// Once the paper is known (after the dialog, and again for a preview), the web view prints into
// the private PDF; the pages are counted when it has finished.
void begin_print(GtkPrintOperation*, GtkPrintContext* context, gpointer data) {
  auto* p = static_cast<NumberedPrint*>(data);
  p->reset();
  GtkPrintSettings* settings = gtk_print_settings_new();
  // GTK names its file printer in the language of its own texts (Swedish here).
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(p->pages_pdf.c_str(), nullptr, nullptr);
  if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* page = paper_with_margins(gtk_print_context_get_page_setup(context));
  p->web_op = webkit_print_operation_new(p->view);
  webkit_print_operation_set_print_settings(p->web_op, settings);
  webkit_print_operation_set_page_setup(p->web_op, page);
  g_object_unref(page);
  g_object_unref(settings);
  g_signal_connect(p->web_op, "finished", G_CALLBACK(web_print_finished), p);
  g_signal_connect(p->web_op, "failed", G_CALLBACK(web_print_failed), p);
  p->started_us = g_get_monotonic_time();
  webkit_print_operation_print(p->web_op);
}

// Asked again and again from the main loop until it answers TRUE; the web view's printing
// goes on in between.
gboolean paginate(GtkPrintOperation* op, GtkPrintContext*, gpointer data) {
  auto* p = static_cast<NumberedPrint*>(data);
  if (!p->laid_out && !p->failed) {
    if (g_get_monotonic_time() - p->started_us < p->layout_limit_us) {
      g_usleep(1000);  // no busy spinning while the web process lays out the pages
      return FALSE;
    }
    report("sidorna kom aldrig");
    p->failed = true;
  }
  if (!p->failed) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(p->pages_pdf.c_str(), nullptr, &err);
    if (uri) p->doc = poppler_document_new_from_file(uri, nullptr, &err);
    g_free(uri);
    if (!p->doc) report(err ? err->message : "sidorna kunde inte läsas");
    if (err) g_error_free(err);
  }
  const int pages = p->doc ? poppler_document_get_n_pages(p->doc) : 0;
  if (pages < 1) {
    gtk_print_operation_cancel(op);
    return TRUE;
  }
  gtk_print_operation_set_n_pages(op, pages);
  return TRUE;
}

void draw_number(GtkPrintContext* context, cairo_t* cr, int page, int pages, double width, double height) {
  PangoLayout* layout = gtk_print_context_create_pango_layout(context);
  PangoFontDescription* font = pango_font_description_from_string("Segoe UI, system-ui, sans-serif 10");
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  const std::string text = page_number_text(page, pages);
  pango_layout_set_text(layout, text.c_str(), -1);
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  const double margin = kMarginMm * kPointsPerMm;
  // At the right edge of the text area, in the middle of the bottom margin.
  cairo_move_to(cr, width - margin - double(w) / PANGO_SCALE, height - margin / 2 - double(h) / PANGO_SCALE / 2);
  cairo_set_source_rgb(cr, 0x55 / 255.0, 0x55 / 255.0, 0x55 / 255.0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

void draw_page(GtkPrintOperation*, GtkPrintContext* context, gint nr, gpointer data) {
  auto* p = static_cast<NumberedPrint*>(data);
  PopplerPage* page = p->doc ? poppler_document_get_page(p->doc, nr) : nullptr;
  if (!page) return;
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  const double width = gtk_print_context_get_width(context);
  const double height = gtk_print_context_get_height(context);
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  cairo_save(cr);
  if (w > 0 && h > 0) cairo_scale(cr, width / w, height / h);
  poppler_page_render_for_printing(page, cr);
  cairo_restore(cr);
  g_object_unref(page);
  draw_number(context, cr, nr + 1, poppler_document_get_n_pages(p->doc), width, height);
}

}  // namespace

void print_with_page_numbers(WebKitWebView* view, GtkWindow* parent, const std::string& export_pdf,
                             int layout_limit_ms) {
  GError* err = nullptr;
  // The printed mail is private: its pages wait in a folder only the user can read.
  gchar* dir = g_dir_make_tmp("vrel-utskrift-XXXXXX", &err);
  if (!dir) {
    report(err ? err->message : "ingen tillfällig mapp");
    if (err) g_error_free(err);
    return;
  }
  NumberedPrint p;
  p.view = view;
  p.layout_limit_us = gint64(layout_limit_ms) * 1000;
  p.pages_pdf = std::string(dir) + "/sidor.pdf";

  GtkPrintOperation* op = gtk_print_operation_new();
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_use_full_page(op, TRUE);
  const gchar* title = webkit_web_view_get_title(view);
  gtk_print_operation_set_job_name(op, title && *title ? title : "Vrel");
  g_signal_connect(op, "begin-print", G_CALLBACK(begin_print), &p);
  g_signal_connect(op, "paginate", G_CALLBACK(paginate), &p);
  g_signal_connect(op, "draw-page", G_CALLBACK(draw_page), &p);

  GtkPrintOperationAction action = GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG;
  if (!export_pdf.empty()) {
    GtkPageSetup* page = gtk_page_setup_new();
    GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
    gtk_page_setup_set_paper_size(page, a4);
    gtk_paper_size_free(a4);
    gtk_print_operation_set_default_page_setup(op, page);
    g_object_unref(page);
    gtk_print_operation_set_export_filename(op, export_pdf.c_str());
    action = GTK_PRINT_OPERATION_ACTION_EXPORT;
  }
  const GtkPrintOperationResult result = gtk_print_operation_run(op, action, parent, &err);
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) report(err ? err->message : "okänt fel");
  // GTK has already begun the exported file; a print that failed or was given up leaves none.
  if (!export_pdf.empty() && (p.failed || result != GTK_PRINT_OPERATION_RESULT_APPLY)) g_unlink(export_pdf.c_str());
  if (err) g_error_free(err);
  g_object_unref(op);
  p.reset();
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace vrel
