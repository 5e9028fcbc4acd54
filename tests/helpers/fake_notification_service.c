/* A desktop notification service for tests: owns org.freedesktop.Notifications on the session
 * bus of $DBUS_SESSION_BUS_ADDRESS and appends each Notify call to a log file as
 * "app<TAB>summary<TAB>body<TAB>icon". Writes the ready file once it owns the name. With
 * "markup" it also announces the body-markup capability.
 * Usage: fake_notification_service LOG READY_FILE [markup] */
#include <gio/gio.h>
#include <stdio.h>

/* Notify's arguments are (susssasa{sv}i) with a u result, the same signature as the g_variant_get
   format in on_call. */
static const gchar introspection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

/* Set once in main before the main loop starts and only read by the callbacks afterwards. */
static const char *log_path, *ready_path;
static int markup;
/* Each Notify returns the next id, starting at 1. */
static guint next_id = 1;
static GDBusNodeInfo *node;

static void on_call(GDBusConnection *c, const gchar *sender, const gchar *path,
                    const gchar *iface, const gchar *method, GVariant *params,
                    GDBusMethodInvocation *inv, gpointer data) {
  /* Methods are matched by name; CloseNotification and anything else get an empty reply. */
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    gint32 timeout;
    GVariant *actions, *hints;
    /* &s borrows strings that live as long as params, while @as and @a{sv} return new references,
       which is why both are released below. */
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    /* The log is reopened and closed for every call, so each line reaches the file before the
       reply; if the open fails, the call is still answered. */
    FILE *f = fopen(log_path, "a");
    if (f) {
      fprintf(f, "%s\t%s\t%s\t%s\n", app, summary, body, icon);
      fclose(f);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", next_id++));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    /* With markup off, the NULL at index 1 ends the list early, leaving only "body". */
    const gchar *caps[] = {"body", markup ? "body-markup" : NULL, NULL};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

/* Only method calls are handled; the interface has no properties. */
static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static void on_bus(GDBusConnection *c, const gchar *name, gpointer data) {
  /* GDBus calls the bus-acquired handler before the name-acquired one, so the object is already
     registered when the ready file appears. */
  g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, NULL, NULL, NULL);
}

static void on_name(GDBusConnection *c, const gchar *name, gpointer data) {
  /* A test waits on this file; it is written only once the name is owned. */
  g_file_set_contents(ready_path, "ready\n", -1, NULL);
}

/* Failing to get the name, or losing it, ends the process with status 1. */
static void on_lost(GDBusConnection *c, const gchar *name, gpointer data) { exit(1); }

int main(int argc, char **argv) {
  /* Exactly two arguments, or three with "markup" as the third; anything else exits with status 2. */
  if (argc != 3 && !(argc == 4 && g_strcmp0(argv[3], "markup") == 0)) return 2;
  markup = argc == 4;
  log_path = argv[1];
  ready_path = argv[2];
  node = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, NULL, NULL);
  /* The loop never returns, so the return below is not reached. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
