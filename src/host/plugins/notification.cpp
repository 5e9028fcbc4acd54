// Desktop notifications through the session bus (org.freedesktop.Notifications). Permission is
// always granted on this platform.
#include <gio/gio.h>

#include <fmt/format.h>

#include "host/plugin.h"

namespace vh::host {
namespace {

struct NotifyCall {
  std::string title, body, icon;
  Reply reply;
};

std::string text_field(const nlohmann::json& o, const char* key) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return {};
}

void on_notified(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (!v) {
    call->reply(fail(fmt::format("发送通知失败：{}", error->message)));
    g_error_free(error);
    return;
  }
  g_variant_unref(v);
  call->reply(Value(nullptr));
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &error);
  if (!bus) {
    call->reply(fail(fmt::format("发送通知失败：{}", error->message)));
    g_error_free(error);
    return;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Veltrane Helper", 0u, call->icon.c_str(),
                                   call->title.c_str(), call->body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         on_notified, call.release());
  g_object_unref(bus);
}

void notify(const nlohmann::json& options, Reply reply) {
  auto* call = new NotifyCall{text_field(options, "title"), text_field(options, "body"),
                              text_field(options, "icon"), std::move(reply)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, call);
}

}  // namespace

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  p.commands["notify"] = [](Shell&, const nlohmann::json& args, Reply reply) {
    notify(args.is_object() && args.contains("options") ? args["options"] : args,
           std::move(reply));
  };
  p.commands["show"] = p.commands["notify"];
  p.commands["batch"] = [](Shell&, const nlohmann::json& args, Reply reply) {
    if (args.is_object() && args.contains("notifications") && args["notifications"].is_array())
      for (const auto& n : args["notifications"]) notify(n, [](CommandResult) {});
    reply(Value(nullptr));
  };
  p.commands["is_permission_granted"] = [](Shell&, const nlohmann::json&, Reply reply) {
    reply(Value(true));
  };
  for (const char* cmd : {"request_permission", "permission_state"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) { reply(Value("granted")); };
  p.commands["check_permissions"] = [](Shell&, const nlohmann::json&, Reply reply) {
    reply(Value{{"display", "granted"}});
  };
  for (const char* cmd : {"get_active", "get_pending", "list_channels"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) { reply(Value::array()); };
  for (const char* cmd : {"cancel", "create_channel", "delete_channel", "register_action_types",
                          "register_listener", "remove_active"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) { reply(Value(nullptr)); };
  p.init_script = R"JS(
(function () {
  const V = window.__VELTRANE__;
  if (!V) return;
  V.notification = {
    isPermissionGranted: () => V.core.invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => V.core.invoke('plugin:notification|request_permission'),
    sendNotification: (options) =>
      V.core.invoke('plugin:notification|notify',
                    { options: typeof options === 'string' ? { title: options } : options }),
  };
})();
)JS";
  return p;
}

}  // namespace vh::host
