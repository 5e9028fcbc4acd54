#pragma once
// Serving the embedded front end: request path -> table entry, with the fallbacks of a
// single-page application. Header-only, no GTK.
#include <optional>
#include <string>
#include <string_view>

namespace vh::host {

// The path part of a request URI, percent-decoded, without query or fragment; "/" for none.
inline std::string request_path(std::string_view uri) {
  size_t start = 0;
  if (size_t s = uri.find("://"); s != std::string_view::npos) {
    start = uri.find('/', s + 3);
    if (start == std::string_view::npos) return "/";
  }
  std::string_view rest = uri.substr(start);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// Which table entry answers `path`: the path itself, then path + ".html", then
// path + "/index.html"; a path under "/assets/" that is not in the table has no answer (a real
// 404, so a broken build shows up), any other unknown path gets "/index.html".
// `has` tells whether the table holds a path.
template <class Has>
std::optional<std::string> resolve_asset(const std::string& path, Has&& has) {
  std::string p = path == "/" ? "/index.html" : path;
  if (has(p)) return p;
  if (has(p + ".html")) return p + ".html";
  std::string dir = p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
  if (has(dir + "/index.html")) return dir + "/index.html";
  if (p.starts_with("/assets/")) return std::nullopt;
  return std::string("/index.html");
}

// Content type by extension; scripts are "text/javascript" (module scripts need a JS type).
inline std::string_view mime_type(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  struct Entry { std::string_view ext, type; };
  static constexpr Entry table[] = {
      {"html", "text/html"},         {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},   {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"txt", "text/plain"},         {"wasm", "application/wasm"},
  };
  for (const auto& e : table)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace vh::host
