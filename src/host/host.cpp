#include "host/host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "host/assets.h"
#include "host/bridge_message.h"
#include "host/downloads.h"
#include "host/event_flow.h"
#include "host/fatal.h"
#include "host/main_loop.h"
#include "host/url_rules.h"
#include "host/user_dirs.h"
#include "update/updater.h"

namespace vh::host {
namespace {

constexpr const char* kScheme = "veltrane";
constexpr const char* kOrigin = "veltrane://localhost";
constexpr const char* kIpcHandler = "veltrane_ipc";
// Stands in the bridge script for the key that marks the calls of the application's own page.
constexpr std::string_view kCallKeyMark = "__VELTRANE_CALL_KEY__";
// Sent to the page when a file it downloaded was saved, or could not be.
constexpr const char* kDownloadEvent = "download-finished";
// Events on their way to the page at which a thread other than the main loop's waits before
// emitting another (see EventFlow).
constexpr size_t kMaxEventsInFlight = 2000;

spdlog::logger& log() { return logger("veltrane_helper::host"); }

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One pending answer to the page. The WebKit objects are only touched on the main loop; a reply
// that is dropped unanswered (a bug) still settles the page's promise.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      auto* r = reply_;
      auto* js = js_;
      on_main([r, js] { send(r, js, fail("the command ended without an answer")); });
    }
  }
  void answer(CommandResult result) {
    if (answered_.exchange(true)) return;
    auto* r = reply_;
    auto* js = js_;
    on_main([r, js, result = std::move(result)]() mutable { send(r, js, std::move(result)); });
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* js, CommandResult result) {
    Value envelope = Value::object();
    envelope["ok"] = result.has_value();
    if (result)
      envelope["value"] = std::move(*result);
    else
      envelope["error"] = std::move(result.error());
    std::string text = envelope.dump(-1, ' ', false, Value::error_handler_t::replace);
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_object_unref(js);
    webkit_script_message_reply_unref(reply);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

// An address the window does not show itself: web, mail and phone addresses that the user asked
// for (a click, a key) go to the desktop handler; anything else is refused. A page or a frame
// that loads or opens an address on its own hands nothing over.
void hand_over(const std::string& uri, bool user_gesture) {
  if (!is_external_address(uri) || !shell_open_allowed(uri)) {
    log().warn("拒绝导航到 {}", address_for_log(uri));
  } else if (!user_gesture) {
    log().warn("拒绝打开不是由用户操作发起的地址 {}", address_for_log(uri));
  } else if (auto r = open_with_desktop(uri); !r) {
    log().warn("无法打开 {}: {}", address_for_log(uri), r.error());
  }
}

// 32 hexadecimal characters from the kernel's random source.
std::string random_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal("no random bytes for the bridge key");
    got += static_cast<size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

class Host;

// What commands see of the shell.
class HostApp final : public AppHandle {
 public:
  HostApp(Host* host, std::shared_ptr<FeishuInstallSession> session)
      : host_(host), session_(std::move(session)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override;
  Result<std::string> resolve_resource(const std::string& relative) override {
    auto dir = resource_dir();
    if (!dir) return fail(dir.error());
    return relative.empty() ? *dir : *dir + "/" + relative;
  }
  FeishuInstallSession& feishu_session() override { return *session_; }

 private:
  Host* host_;
  std::shared_ptr<FeishuInstallSession> session_;
};

struct Listener {
  std::string event;
  uint32_t handler;
};

class Host final : public Shell {
 public:
  Host(AppContext ctx, std::vector<Plugin> plugins, std::shared_ptr<FeishuInstallSession> session,
       InvokeHandler handler, std::vector<std::string> argv)
      : ctx_(std::move(ctx)),
        plugins_(std::move(plugins)),
        handler_(handler),
        argv_(std::move(argv)) {
    app_ = std::make_shared<HostApp>(this, std::move(session));
    automation_ = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    call_key_ = random_key();
    own_origins_.push_back(kOrigin);
    if (!env_or_empty("VELTRANE_HELPER_DEV").empty() && !ctx_.dev_url.empty())
      start_url_ = ctx_.dev_url;
    else
      start_url_ = fmt::format("{}/{}", kOrigin, ctx_.window.url);
    if (std::string o = uri_origin(start_url_); !o.empty() && o != kOrigin)
      own_origins_.push_back(o);
  }

  void start();
  int exit_code() const { return exit_code_; }

  // Shell
  const AppContext& context() const override { return ctx_; }
  void deliver_event(const std::string& event, const nlohmann::json& payload) override;
  uint32_t add_listener(std::string event, uint32_t handler) override {
    uint32_t id = ++next_event_id_;
    listeners_[id] = Listener{std::move(event), handler};
    return id;
  }
  void remove_listener(uint32_t event_id) override { listeners_.erase(event_id); }
  void exit(int code) override;
  Result<void> restart() override;
  void send_to_channel(uint32_t id, const nlohmann::json& message) override;

  // Any thread. Off the main loop this waits while too many events are still on their way to
  // the page (never once the window is going away).
  void emit_from_any_thread(std::string event, nlohmann::json payload) {
    flow_.enter(!on_main_thread());
    on_main([this, event = std::move(event), payload = std::move(payload)] {
      struct Taken {
        Host& host;
        bool handed = false;
        ~Taken() { host.event_taken(handed); }
      } taken{*this};
      taken.handed = deliver(event, payload);
    });
  }

  // From now on nobody waits for the page: the window is going away.
  void release_event_waiters() { flow_.release(); }

 private:
  WebKitHardwareAccelerationPolicy acceleration_policy() const;
  void create_web_context();
  WebKitUserContentManager* create_content_manager();
  void create_window();
  void handle_invoke(const std::string& cmd, nlohmann::json args, Reply reply);
  bool is_own(const std::string& uri) const {
    std::string origin = uri_origin(uri);
    for (const auto& o : own_origins_)
      if (o == origin) return true;
    return false;
  }
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    release_event_waiters();
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* h = static_cast<Host*>(self);
          if (h->window_) gtk_widget_destroy(h->window_);  // "destroy" ends the main loop
          else gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  // A download of the page's own data (a blob: address of the application's origin).
  bool is_own_blob(const std::string& uri) const {
    return uri.starts_with("blob:") && is_own(uri.substr(5));
  }
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  bool on_main_thread() const {
    return std::this_thread::get_id() == main_thread_ ||
           g_main_context_is_owner(g_main_context_default());
  }
  // Runs the page's listeners of `event`; false when nothing was handed to the page.
  bool deliver(const std::string& event, const nlohmann::json& payload);
  // Hands `script` (one event's listeners) to the page, counted until it has run there.
  void evaluate_event_script(const std::string& script);
  static void on_event_evaluated(GObject* view, GAsyncResult* result, gpointer data);
  // The main loop took a queued event. One it dropped keeps its place until the main loop is
  // idle, so that a flood into no page cannot starve the page's own work (a reload among it).
  void event_taken(bool handed) {
    if (!flow_.dequeued(handed)) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer self) -> gboolean {
          static_cast<Host*>(self)->flow_.settle_dropped();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  AppContext ctx_;
  std::vector<Plugin> plugins_;
  InvokeHandler handler_;
  std::vector<std::string> argv_;
  std::shared_ptr<AppHandle> app_;
  bool automation_ = false;
  bool quitting_ = false;
  bool restarting_ = false;  // a new instance has been started
  int exit_code_ = 0;
  std::string start_url_;
  std::vector<std::string> own_origins_;
  std::string call_key_;
  // Addresses of downloads the user started in the page and the window let through.
  std::vector<std::string> expected_downloads_;
  std::map<uint32_t, Listener> listeners_;
  uint32_t next_event_id_ = 0;
  WebKitWebContext* web_ctx_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::thread::id main_thread_ = std::this_thread::get_id();
  EventFlow flow_{kMaxEventsInFlight};
};

void HostApp::emit(const std::string& event, const nlohmann::json& payload) {
  host_->emit_from_any_thread(event, payload);
}

WebKitHardwareAccelerationPolicy Host::acceleration_policy() const {
  std::string choice = env_or_empty("VELTRANE_HELPER_GPU");
  if (choice == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (choice == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  // Without a render node there is only a software GL: accelerated compositing then costs
  // memory and CPU and gains nothing for a page like ours.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD"))
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void Host::create_web_context() {
  // Site data (localStorage) lives in directories derived from the identifier so it survives
  // restarts. GLib would take a relative XDG variable (or an empty HOME) as it is, relative
  // to the working directory.
  auto home = raw_home_dir();
  std::string data_dir = fmt::format(
      "{}/{}", xdg_base_dir(std::getenv("XDG_DATA_HOME"), home, "/.local/share")
                   .value_or(g_get_user_data_dir()),
      ctx_.identifier);
  std::string cache_dir = fmt::format(
      "{}/{}", xdg_base_dir(std::getenv("XDG_CACHE_HOME"), home, "/.cache")
                   .value_or(g_get_user_cache_dir()),
      ctx_.identifier);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_ctx_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One local page: no memory and disk caches worth keeping.
  webkit_web_context_set_cache_model(web_ctx_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, on_asset_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  g_signal_connect(web_ctx_, "download-started", G_CALLBACK(on_download_started), this);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

WebKitUserContentManager* Host::create_content_manager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto add = [&](std::string_view source) {
    if (source.empty()) return;
    std::string text(source);
    WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  };
  for (const char* name : {"scripts/bridge.js", "scripts/links.js"}) {
    const EmbeddedFile* f = find_embedded(ctx_.files, name);
    if (!f) fatal(fmt::format("embedded script {} is missing", name));
    std::string source(f->data);
    // The key lives only in the bridge's closure in the top frame: frames (a sandboxed srcdoc
    // one included) see the message handler but cannot sign a call with it.
    if (size_t at = source.find(kCallKeyMark); at != std::string::npos)
      source.replace(at, kCallKeyMark.size(), call_key_);
    else if (std::string_view(name) == "scripts/bridge.js")
      fatal("the bridge script has no place for its key");
    add(source);
  }
  for (const auto& p : plugins_) add(p.init_script);
#ifdef VH_PAGE_SCRIPT_TEST
  // Test build only: the test's own script in every page, for a window not under automation.
  if (std::string file = env_or_empty("VELTRANE_HELPER_TEST_PAGE_SCRIPT"); !file.empty()) {
    auto text = read_file(file);
    if (!text) fatal(fmt::format("test page script {}: {}", file, text.error()));
    add(*text);
  }
#endif

  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kIpcHandler,
                                                                         nullptr);
  g_signal_connect(ucm, fmt::format("script-message-with-reply-received::{}", kIpcHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  return ucm;
}

void Host::create_window() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, ctx_.window.devtools);
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  // window.open() reaches the "create" handler below, which hands an outside address to the
  // desktop handler only when the user asked for it; no second window is ever created.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (!env_or_empty("VELTRANE_HELPER_CONSOLE").empty())
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  WebKitUserContentManager* ucm = create_content_manager();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_,
                                       "user-content-manager", ucm, "settings", settings,
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // window.open() arrives here (links with a target go through decide-policy first). The
  // window never opens a second one: outside addresses go to the desktop handler.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action,
                                  gpointer) -> GtkWidget* {
                     const char* raw =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     hand_over(raw ? raw : "", webkit_navigation_action_is_user_gesture(action));
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<Host*>(self)->quit();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer self) {
                     log().error("页面进程意外退出（原因 {}），重新加载", static_cast<int>(reason));
                     // Its listeners and what it was running are gone with it: events until
                     // the new page listens are dropped, still holding their senders back.
                     auto* host = static_cast<Host*>(self);
                     host->listeners_.clear();
                     host->flow_.new_page();
                     webkit_web_view_reload(view);
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, ctx_.window.title.c_str());
  gtk_window_set_default_size(win, ctx_.window.width, ctx_.window.height);
  if (ctx_.window.min_width > 0 || ctx_.window.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = ctx_.window.min_width;
    geometry.min_height = ctx_.window.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (ctx_.window.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, ctx_.window.resizable);
  gtk_window_set_decorated(win, ctx_.window.decorations);

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader) {
    const auto& png = ctx_.window_icon_png;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, icon);
    }
    g_object_unref(loader);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Host*>(self)->release_event_waiters();
                     static_cast<Host*>(self)->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  webkit_web_view_load_uri(view_, start_url_.c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void Host::start() {
  create_web_context();
  create_window();
}

void Host::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* host = static_cast<Host*>(self);
  std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
  auto hit = resolve_asset(path, [&](const std::string& p) {
    return find_embedded(host->ctx_.assets, p) != nullptr;
  });
  std::string_view body = "Not Found";
  std::string_view type = "text/plain";
  int status = 404;
  if (hit) {
    body = find_embedded(host->ctx_.assets, *hit)->data;
    type = mime_type(*hit);
    status = 200;
  } else {
    log().warn("没有这个前端文件：{}", path);
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Also as a header, so fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Host::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer self) {
  auto* host = static_cast<Host*>(self);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Reply answer = [pending](CommandResult r) { pending->answer(std::move(r)); };

  // Only the bridge in the top frame knows the key; every frame sees the handler itself.
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    if (raw) text = raw;
    g_free(raw);
  }
  if (text.size() < host->call_key_.size() ||
      text.compare(0, host->call_key_.size(), host->call_key_) != 0) {
    answer(fail("only the application's own page may call commands"));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(host->view_);
  if (!uri || !host->is_own(uri)) {
    answer(fail(fmt::format("origin {} may not call the application",
                            address_for_log(uri ? uri : ""))));
    return TRUE;
  }
  auto call = read_bridge_call(std::string_view(text).substr(host->call_key_.size()));
  text = std::string();
  if (!call) {
    answer(fail(std::move(call.error())));
    return TRUE;
  }
  host->handle_invoke(call->cmd, std::move(call->args), std::move(answer));
  return TRUE;
}

void Host::handle_invoke(const std::string& cmd, nlohmann::json args, Reply reply) {
  log().debug("invoke {}", cmd);
  if (cmd.starts_with("plugin:")) {
    if (!ctx_.acl.allows(cmd, ctx_.window.label)) return reply(fail(Acl::refusal(cmd)));
    size_t bar = cmd.find('|');
    std::string plugin = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    const Plugin* p = nullptr;
    for (const auto& candidate : plugins_)
      if (candidate.name == plugin) p = &candidate;
    if (!p) return reply(fail(fmt::format("plugin {} not found", plugin)));
    auto it = p->commands.find(command);
    if (it == p->commands.end()) return reply(fail(fmt::format("Command {} not found", cmd)));
    try {
      it->second(*this, args, reply);
    } catch (const std::exception& e) {
      reply(fail(e.what()));
    } catch (...) {
      reply(fail(fmt::format("Command {} failed", cmd)));
    }
    return;
  }
  bool started = false;
  try {
    started = handler_ && handler_(cmd, std::move(args), app_, reply);
  } catch (const std::exception& e) {
    return reply(fail(e.what()));
  }
  if (!started) reply(fail(fmt::format("Command {} not found", cmd)));
}

void Host::deliver_event(const std::string& event, const nlohmann::json& payload) {
  deliver(event, payload);
}

bool Host::deliver(const std::string& event, const nlohmann::json& payload) {
  if (!view_) return false;
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string calls;
  for (const auto& [id, l] : listeners_) {
    if (l.event != event) continue;
    calls += fmt::format(
        "try{{I.runCallback({},{{event:{},id:{},payload:{}}});}}catch(e){{console.error(e);}}",
        l.handler, dump(event), id, dump(payload));
  }
  if (calls.empty()) return false;
  std::string script =
      "(function(){const I=window.__VELTRANE_INTERNALS__;if(!I)return;" + calls + "})();";
  evaluate_event_script(script);
  return true;
}

namespace {
struct EvaluatingEvent {
  Host* host;
  uint64_t generation;
};
}  // namespace

void Host::evaluate_event_script(const std::string& script) {
  uint64_t generation = flow_.evaluating();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_event_evaluated, new EvaluatingEvent{this, generation});
}

void Host::on_event_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluatingEvent> done(static_cast<EvaluatingEvent*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  // A listener's own failure is caught in the page; an error here is a page that went away.
  if (error) g_error_free(error);
  done->host->flow_.evaluated(done->generation);
}

void Host::send_to_channel(uint32_t id, const nlohmann::json& message) {
  if (!view_) return;
  std::string script = fmt::format(
      "(function(){{const I=window.__VELTRANE_INTERNALS__;if(I)I.runCallback({},{});}})();", id,
      message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void Host::exit(int code) {
  exit_code_ = code;
  quit();
}

Result<void> Host::restart() {
  // A second call (the page asked twice before this instance went away) starts no second copy.
  if (restarting_) return {};
  // An AppImage restarts through its file ($APPIMAGE, when this executable lies in the image),
  // anything else through the path it was started from: after a package upgrade
  // /proc/self/exe names the deleted old file.
  if (update::executable_path().empty()) return fail("无法确定程序路径");
  std::string exe = update::relaunch_path_of(update::executable_path());
  std::vector<char*> argv{exe.data()};
  for (size_t i = 1; i < argv_.size(); ++i) argv.push_back(argv_[i].data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib double-forks: the new instance does not belong to us.
  gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                              nullptr, &error);
  if (!ok) {
    std::string text = error->message;
    g_error_free(error);
    return fail(fmt::format("重新启动失败：{}", text));
  }
  restarting_ = true;
  exit(0);
  return {};
}

void Host::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self) {
  auto* host = static_cast<Host*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "veltrane-helper");
  webkit_application_info_set_version(info, 2, 6, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Host*>(self)->view_;
                   }),
                   host);
  g_signal_connect(session, "will-close", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                     static_cast<Host*>(self)->quit();
                   }),
                   host);
}

gboolean Host::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* host = static_cast<Host*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool user_gesture = webkit_navigation_action_is_user_gesture(action);
  log().debug("navigation {} ({}{})", address_for_log(uri),
              type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ? "same window" : "new window",
              user_gesture ? ", user" : "");
  // Frames may hold empty documents; the main frame never stays on one (on_load_changed).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (host->is_own(uri) || uri == "about:blank" || uri == "about:srcdoc"))
    return FALSE;
  // The page saving a file it made (a link with a download name to a blob: of its own data),
  // when the user asked for it.
  if (host->is_own_blob(uri) && user_gesture) {
    auto& expected = host->expected_downloads_;
    if (expected.size() >= 16) expected.erase(expected.begin());  // downloads that never started
    expected.push_back(uri);
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  hand_over(uri, user_gesture);
  return TRUE;
}

void Host::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<Host*>(self);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listeners are gone with it, and what it was still running.
  if (event == WEBKIT_LOAD_COMMITTED) {
    host->listeners_.clear();
    host->flow_.new_page();
  }
  // Only the application's own page may be shown: a main frame sent to an empty document (which
  // frames may load) would refuse every command until a restart. Back to the start page.
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  if (host->is_own(uri)) return;
  log().warn("主页面不能显示 {}，重新载入应用页面", address_for_log(uri));
  webkit_web_view_load_uri(view, host->start_url_.c_str());
}

void Host::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* host = static_cast<Host*>(self);
  const char* raw = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string uri = raw ? raw : "";
  auto& expected = host->expected_downloads_;
  auto it = std::find(expected.begin(), expected.end(), uri);
  if (webkit_download_get_web_view(download) != host->view_ || it == expected.end()) {
    log().warn("拒绝下载 {}", address_for_log(uri));
    webkit_download_cancel(download);
    return;
  }
  expected.erase(it);

  // Per download: where it goes and why it failed, until "finished" reports it to the page.
  struct Saving {
    Host* host;
    std::string file_name;
    std::string path;
    std::string error;
  };
  auto* saving = new Saving{host, {}, {}, {}};
  g_object_set_data_full(G_OBJECT(download), "veltrane-saving", saving,
                         [](gpointer p) { delete static_cast<Saving*>(p); });
  g_object_ref(download);  // until "finished"
  webkit_download_set_allow_overwrite(download, FALSE);

  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* d, const char* suggested, gpointer data) -> gboolean {
        auto* s = static_cast<Saving*>(data);
        s->file_name = safe_file_name(suggested ? suggested : "");
        const char* home = g_get_home_dir();
        std::string dir =
            download_dir(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), home ? home : "");
        std::optional<std::string> path;
        if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
          s->error = fmt::format("无法创建下载目录 {}: {}", dir, g_strerror(errno));
        else if (!(path = free_download_path(dir, s->file_name)))
          s->error = fmt::format("下载目录 {} 中没有可用的文件名", dir);
        else if (!is_valid_utf8(*path)) {
          // WebKit takes the destination as UTF-8 text and drops the download silently when
          // it is not.
          s->error = fmt::format("下载路径不是有效的 UTF-8 文本: {}", lossy_utf8(*path));
          path.reset();
        }
        if (!path) {
          webkit_download_cancel(d);
          return TRUE;
        }
        s->path = *path;
        webkit_download_set_destination(d, s->path.c_str());
        return TRUE;
      }),
      saving);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* s = static_cast<Saving*>(data);
                     if (s->error.empty()) s->error = error ? error->message : "下载失败";
                   }),
                   saving);
  auto finished = +[](WebKitDownload* d, gpointer data) {
    auto* s = static_cast<Saving*>(data);
    nlohmann::json payload = nlohmann::json::object();
    payload["fileName"] = s->file_name;
    payload["path"] = nullptr;
    payload["error"] = nullptr;
    if (s->error.empty()) {
      payload["path"] = s->path;
      log().info("文件已保存到 {}", s->path);
    } else {
      payload["error"] = s->error;
      log().warn("保存下载的文件失败: {}", s->error);
    }
    s->host->deliver_event(kDownloadEvent, payload);
    g_object_unref(d);
  };
  g_signal_connect(download, "finished", G_CALLBACK(finished), saving);
}

}  // namespace

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::manage(std::shared_ptr<FeishuInstallSession> session) {
  session_ = std::move(session);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = handler;
  return *this;
}

int Builder::run(AppContext context, int argc, char** argv) {
  g_set_prgname("veltrane-helper");
  g_set_application_name(context.window.title.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    fatal("运行应用程序时发生错误：无法打开图形显示（DISPLAY 未设置或无法连接）");
  if (!session_) session_ = std::make_shared<FeishuInstallSession>();
  // The shell's core plugins come after the application's own.
  plugins_.push_back(app_plugin());
  plugins_.push_back(event_plugin());
  std::vector<std::string> args(argv, argv + argc);
  // Lives for the rest of the process: callbacks hold raw pointers to it.
  auto* host = new Host(std::move(context), std::move(plugins_), session_, handler_, args);
  host->start();
  gtk_main();
  host->release_event_waiters();
  return host->exit_code();
}

Result<std::string> resource_dir() {
  namespace fs = std::filesystem;
  if (std::string dir = env_or_empty("VELTRANE_HELPER_RESOURCE_DIR"); !dir.empty()) return dir;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("无法确定资源目录：{}", ec.message()));
  // An APPDIR inherited from another AppImage (a launcher shipped as one) is not our tree.
  if (auto appdir = update::appdir_of(exe.string())) return *appdir + "/usr/lib/veltrane-helper";
  fs::path dir = exe.parent_path();
  if (dir.filename() == "bin") return (dir.parent_path() / "lib" / "veltrane-helper").string();
  if (fs::is_directory(dir / "resources", ec)) return dir.string();
#ifdef VH_SOURCE_ROOT
  if (fs::is_directory(fs::path(VH_SOURCE_ROOT) / "resources", ec)) return std::string(VH_SOURCE_ROOT);
#endif
  return dir.string();
}

}  // namespace vh::host
