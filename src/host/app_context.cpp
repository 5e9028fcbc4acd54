/*
 * Fills an AppContext from the files compiled into the program. It reads app.json for identity,
 * the first window and the updater, then the capability file for the ACL and the PNG icon. Keys
 * read with `at` are required and throw nlohmann::json exceptions when missing. Keys read with
 * `value` fall back to the given default. A missing embedded file or a front end without
 * /index.html throws std::runtime_error.
 */
#include "host/app_context.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vh::host {
namespace {

// The returned view points into the table's entry; it is not copied.
std::string_view embedded(std::span<const EmbeddedFile> table, std::string_view name) {
  const EmbeddedFile* f = find_embedded(table, name);
  if (!f) throw std::runtime_error("embedded file missing: " + std::string(name));
  return f->data;
}

}  // namespace

AppContext build_app_context() {
  using nlohmann::json;
  AppContext ctx;
  ctx.files = app_files();
  ctx.assets = frontend_assets();

  json conf = json::parse(embedded(ctx.files, "app.json"));
  ctx.product_name = conf.at("productName");
  ctx.version = conf.at("version");
  ctx.identifier = conf.at("identifier");
  // "package" itself must exist; only its description is optional.
  ctx.description = conf.at("package").value("description", "");
  ctx.dev_url = conf.at("build").value("devUrl", "");

  // Only the first window entry is read. An empty "windows" array throws instead of yielding no
  // window.
  const json& w = conf.at("app").at("windows").at(0);
  ctx.window.label = w.at("label");
  ctx.window.url = w.value("url", "index.html");
  ctx.window.title = w.at("title");
  ctx.window.width = w.at("width");
  ctx.window.height = w.at("height");
  ctx.window.min_width = w.value("minWidth", 0);
  ctx.window.min_height = w.value("minHeight", 0);
  ctx.window.center = w.value("center", false);
  ctx.window.devtools = w.value("devtools", false);
  ctx.window.resizable = w.value("resizable", true);
  ctx.window.decorations = w.value("decorations", true);

  const json& up = conf.at("plugins").at("updater");
  // "endpoints" is required and must be an array of strings.
  ctx.updater.endpoints = up.at("endpoints").get<std::vector<std::string>>();
  ctx.updater.pubkey = up.value("pubkey", "");
#ifdef VH_UPDATE_ENDPOINT
  // The build's own settings (CMake cache) take the place of app.json's defaults.
  ctx.updater.endpoints = {VH_UPDATE_ENDPOINT};
  // With the build macro defined, the single configured endpoint replaces every endpoint read from
  // app.json.
  ctx.updater.pubkey = VH_UPDATE_PUBKEY;
#endif

  ctx.acl = Acl::from_capability(json::parse(embedded(ctx.files, "capabilities/default.json")));
  ctx.window_icon_png = embedded(ctx.files, "icons/32x32.png");
  // Front-end assets are looked up by path with a leading slash.
  if (!find_embedded(ctx.assets, "/index.html"))
    throw std::runtime_error("the embedded front end has no /index.html");
  return ctx;
}

}  // namespace vh::host
