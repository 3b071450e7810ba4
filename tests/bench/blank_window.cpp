// The floor of a start: a GTK window holding one WebKit view that shows a
// blank page served from a custom scheme, with WebDriver automation allowed.
// Nothing else — no services, no embedded archive, no bridge. The start-up
// benchmark launches it through the same driver as the application and
// compares the application's time to "harmonela-ready" with the time this
// page's first script runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* kName = "bench-blank-window";

// The page records when its first script ran, relative to its time origin,
// as the application's index page records when it announced it was ready.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>blank</title>"
    "<script>window.__firstScriptAt = performance.now();</script>"
    "</head><body style=\"margin:0;background:#0a0a13\"></body></html>";

WebKitWebView* view = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer) { return view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kName);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), nullptr);
}

void activate(GtkApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  webkit_web_context_register_uri_scheme(context, "blank", serve, nullptr, nullptr);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(context);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "blank://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main() {
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
