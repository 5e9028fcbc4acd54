// Desktop notifications through the session bus (org.freedesktop.Notifications). Permission is
// granted exactly when the notification service answers.
#include <gio/gio.h>

#include <fmt/format.h>

#include "host/plugin.h"

namespace vh::host {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 5000;

std::string text_field(const nlohmann::json& o, const char* key) {
  if (o.is_object() && o.contains(key) && o[key].is_string()) return o[key].get<std::string>();
  return {};
}

// "发送通知失败：..." with the cause in words a user understands.
std::string failure(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
    return fmt::format("发送通知失败：桌面通知服务（{}）不可用", kService);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return fmt::format("发送通知失败：桌面通知服务（{}）没有响应", kService);
  return fmt::format("发送通知失败：无法连接会话总线（{}）", error->message);
}

// One call on the notification service; `done` gets the answer or the error.
using Done = std::function<void(GVariant* answer, const GError* error)>;

struct Call {
  std::string method;
  GVariant* params;  // floating until the call takes it
  const GVariantType* answer_type;
  Done done;
};

void call_service(std::string method, GVariant* params, const GVariantType* answer_type,
                  Done done) {
  auto* call = new Call{std::move(method), params, answer_type, std::move(done)};
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &error);
        if (!bus) {
          if (call->params) g_variant_unref(g_variant_ref_sink(call->params));
          call->done(nullptr, error);
          g_error_free(error);
          return;
        }
        // A bus without the service answers ServiceUnknown at once (no auto-start wait).
        Call* raw = call.release();  // owned by the reply callback from here on
        g_dbus_connection_call(
            bus, kService, kPath, kService, raw->method.c_str(), raw->params,
            raw->answer_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              std::unique_ptr<Call> call(static_cast<Call*>(data));
              GError* error = nullptr;
              GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
              call->done(v, error);
              if (v) g_variant_unref(v);
              if (error) g_error_free(error);
            },
            raw);
        g_object_unref(bus);
      },
      call);
}

// The body as plain text for a service that reads it as markup: `&`, `<` and `>` escaped, so a
// page text cannot bring links or images (which the service would fetch) into a notification.
std::string markup_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Hands one notification to the service; `markup`: the service reads markup in the body.
void send(const nlohmann::json& options, bool markup, Reply reply) {
  std::string title = text_field(options, "title"), body = text_field(options, "body"),
              icon = text_field(options, "icon");
  if (markup) body = markup_escaped(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Veltrane Helper", 0u, icon.c_str(),
                                   title.c_str(), body.c_str(), &actions, &hints, -1);
  call_service("Notify", params, G_VARIANT_TYPE("(u)"),
               [reply = std::move(reply)](GVariant*, const GError* error) {
                 reply(error ? CommandResult(fail(failure(error))) : CommandResult(Value(nullptr)));
               });
}

// Whether the service reads markup in a notification's body (it announces `body-markup`).
// Only the body may carry markup. A service that does not answer here is taken as one without
// markup: the notification itself then fails with the error the user should see.
void ask_body_markup(std::function<void(bool)> done) {
  call_service("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
               [done = std::move(done)](GVariant* answer, const GError*) {
                 bool markup = false;
                 if (answer) {
                   GVariantIter* caps = nullptr;
                   const char* cap = nullptr;
                   g_variant_get(answer, "(as)", &caps);
                   while (g_variant_iter_next(caps, "&s", &cap))
                     markup = markup || std::string_view(cap) == "body-markup";
                   g_variant_iter_free(caps);
                 }
                 done(markup);
               });
}

void notify(nlohmann::json options, Reply reply) {
  ask_body_markup([options = std::move(options), reply = std::move(reply)](bool markup) mutable {
    send(options, markup, std::move(reply));
  });
}

// Answers with `granted` / `denied` by whether the service answers.
void ask_service(std::function<void(bool)> done) {
  call_service("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
               [done = std::move(done)](GVariant*, const GError* error) { done(error == nullptr); });
}

nlohmann::json options_of(const nlohmann::json& args) {
  return args.is_object() && args.contains("options") ? args["options"] : args;
}

}  // namespace

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  p.commands["notify"] = [](Shell&, const nlohmann::json& args, Reply reply) {
    notify(options_of(args), std::move(reply));
  };
  p.commands["show"] = p.commands["notify"];
  p.commands["batch"] = [](Shell&, const nlohmann::json& args, Reply reply) {
    // Bad arguments are an error, never a batch that "succeeded" without showing anything.
    if (!args.is_object() || !args.contains("notifications"))
      return reply(fail("invalid args `notifications` for command `batch`: command batch missing "
                        "required key notifications"));
    if (!args["notifications"].is_array())
      return reply(fail(fmt::format(
          "invalid args `notifications` for command `batch`: invalid type: {}, expected a sequence",
          args["notifications"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
    // Answers once every notification was handed over; the first failure is the answer.
    struct Batch {
      size_t left;
      std::optional<std::string> error;
      Reply reply;
    };
    auto batch = std::make_shared<Batch>(Batch{args["notifications"].size(), {}, std::move(reply)});
    if (batch->left == 0) return batch->reply(Value(nullptr));
    // Handed over in their order, after one look at the service's capabilities.
    ask_body_markup([batch, notifications = args["notifications"]](bool markup) {
      for (const auto& n : notifications)
        send(n, markup, [batch](CommandResult r) {
          if (!r && !batch->error) batch->error = r.error();
          if (--batch->left == 0)
            batch->reply(batch->error ? CommandResult(fail(*batch->error))
                                      : CommandResult(Value(nullptr)));
        });
    });
  };
  p.commands["is_permission_granted"] = [](Shell&, const nlohmann::json&, Reply reply) {
    ask_service([reply = std::move(reply)](bool up) { reply(Value(up)); });
  };
  for (const char* cmd : {"request_permission", "permission_state"})
    p.commands[cmd] = [](Shell&, const nlohmann::json&, Reply reply) {
      ask_service([reply = std::move(reply)](bool up) { reply(Value(up ? "granted" : "denied")); });
    };
  p.commands["check_permissions"] = [](Shell&, const nlohmann::json&, Reply reply) {
    ask_service([reply = std::move(reply)](bool up) {
      reply(Value{{"display", up ? "granted" : "denied"}});
    });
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
