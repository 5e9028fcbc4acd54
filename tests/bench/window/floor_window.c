// The floor of the window benchmark: the least a GTK 3 + WebKit2GTK 4.1 program can do to show
// a page. One window of the program's size, centred, the same acceleration policy choice as the
// program makes, one empty page whose only content is the background colour of the program's
// main layout (so the same pixel probe sees both). Nothing else: no custom scheme, no scripts,
// no bridge. Prints "ready <ms>" to standard error when the page has finished loading.
//
// Usage: floor_window [--gpu always|never]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<style>html,body{margin:0;height:100%;background:#f3f4f6}</style></head><body></body></html>";

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double started;

// The program's own choice: accelerated only where a render node exists.
static WebKitHardwareAccelerationPolicy policy(const char* choice) {
  if (choice && strcmp(choice, "always") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (choice && strcmp(choice, "never") == 0) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  WebKitHardwareAccelerationPolicy p = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  DIR* dri = opendir("/dev/dri");
  if (dri) {
    struct dirent* e;
    while ((e = readdir(dri)))
      if (strncmp(e->d_name, "renderD", 7) == 0) p = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    closedir(dri);
  }
  return p;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) fprintf(stderr, "ready %.1f\n", now_ms() - started);
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  started = now_ms();
  const char* gpu = NULL;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--gpu") == 0) gpu = argv[i + 1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy(gpu));
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, NULL));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
