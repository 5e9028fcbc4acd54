#pragma once
// HTTPS transfers of the self-updater (libcurl): TLS verified, https only (redirects too, at
// most 5), connect and stall time-outs. Error texts are Chinese and name the cause.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace vh::update {

// The slowest transfer that is still taken for progress: a server that trickles below it for
// a whole stall window is given up on.
constexpr long kLowSpeedBytes = 1024;

struct HttpOptions {
  // A CA bundle to trust instead of the system's. Only the test build of the program sets it.
  std::optional<std::string> ca_file;
  long connect_timeout_s = 15;
  long total_timeout_s = 0;     // 0: no limit (downloads rely on the stall limit instead)
  // Slower than kLowSpeedBytes per second for this long ends the transfer (0: no such limit).
  long stall_timeout_s = 60;
};

// GET of a small text (the manifest). Fails on any HTTP status other than 2xx, and when the
// body exceeds `max_bytes`.
Result<std::string> fetch_text(const std::string& url, const HttpOptions& options,
                               size_t max_bytes);

struct DownloadCallbacks {
  // Once, before the first chunk: the announced length, when the server gave one.
  std::function<void(std::optional<uint64_t>)> started;
  std::function<void(size_t)> chunk;
};

// GET of `url` written to the open descriptor `fd`. A body shorter than the announced length
// is an error.
Result<void> download_to(const std::string& url, int fd, const HttpOptions& options,
                         const DownloadCallbacks& callbacks);

// True for an address with the https scheme (case-insensitive) and a host that libcurl's own
// URL parser accepts as a whole.
bool is_https_url(const std::string& url);

}  // namespace vh::update
