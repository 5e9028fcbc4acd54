#pragma once
// The fixed description the shell builds the application from: identity, the window "main", the
// plugin permissions, the update feed, the window icon and the embedded front end. Everything
// comes from data compiled into the program (app-config/, frontend/dist); nothing is read from
// disk at run time.
#include <span>
#include <string>
#include <vector>

#include "host/acl.h"
#include "host/embedded.h"

namespace vh::host {

struct WindowConfig {
  std::string label;
  std::string url;  // an application asset ("index.html")
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool devtools = false;
  bool resizable = true;
  bool decorations = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file that signs update packages
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string dev_url;
  WindowConfig window;
  UpdaterConfig updater;
  Acl acl;
  std::string_view window_icon_png;  // 32x32 RGBA
  std::span<const EmbeddedFile> assets;
  std::span<const EmbeddedFile> files;  // app-config and the shell's scripts, by name
};

// Assembles the context from the embedded data. Throws on malformed embedded data (a build
// fault); start-up turns that into a fatal stop.
AppContext build_app_context();

}  // namespace vh::host
