#pragma once
// Which addresses leave the application for the desktop's default handler. Header-only, no GTK.
#include <regex>
#include <string>
#include <string_view>

namespace vh::host {

// The shell plugin's default scope for `open`: mailto:, tel:, http: and https: addresses with
// at least one word character after the scheme and something after that.
inline bool shell_open_allowed(const std::string& path) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(path, pattern);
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
