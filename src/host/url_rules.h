#pragma once
// Which addresses leave the application for the desktop's default handler. Header-only, no GTK.
#include <string>
#include <string_view>

namespace vh::host {

// The shell plugin's default scope for `open`: mailto:, tel:, http: and https: addresses with
// at least one word character after the scheme and something after that. This is the pattern
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ (ECMAScript: \w is [A-Za-z0-9_], `.` is any
// character but a line feed or carriage return) checked in one pass, so an address of any
// length costs no stack.
inline bool shell_open_allowed(std::string_view path) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (!path.starts_with(scheme)) continue;
    // One word character is enough for \w+; `.+` then needs one more character that is not a
    // line end (a longer run of word characters only moves that character further out, and
    // the character right after the first one is either a word character or where `.+` starts).
    size_t w = scheme.size();
    if (w + 1 < path.size() && word(path[w]) && path[w + 1] != '\n' && path[w + 1] != '\r')
      return true;
  }
  return false;
}

// Addresses that the window never navigates to itself but hands to the desktop handler.
inline bool is_external_address(std::string_view uri) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.size() >= prefix.size()) {
      bool same = true;
      for (size_t i = 0; i < prefix.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(uri[i])) == prefix[i];
      if (same) return true;
    }
  }
  return false;
}

// "scheme://authority" of an absolute URI ("veltrane://localhost/x" -> "veltrane://localhost");
// empty when `uri` has no authority.
inline std::string uri_origin(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  size_t path_start = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path_start));
}

// `uri` as it may appear in a log line: without its query and fragment (they can carry tokens,
// as the dashboard's address does) and without a user name or password before the host.
inline std::string address_for_log(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  size_t authority = uri.find("://");
  if (authority == std::string_view::npos) return std::string(uri);
  authority += 3;
  size_t end = uri.find('/', authority);
  size_t at = uri.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(uri);
  return std::string(uri.substr(0, authority)) + std::string(uri.substr(at + 1));
}

}  // namespace vh::host
