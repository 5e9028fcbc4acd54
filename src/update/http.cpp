/*
 * Fetches the update manifest and the update packages over HTTPS only, through libcurl. Each
 * request builds its own Easy handle, and apply gives it the shared settings: https for the
 * request and every redirect, at most five redirects, peer and host verification, and the time
 * limits. fetch_text collects a capped body in memory, while download_to streams the body into a
 * file descriptor and reports progress through callbacks. Both refuse a URL that is_https_url
 * rejects before any handle exists. Both turn curl codes and non-2xx statuses into user-facing
 * text through failure_text and check_status.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "core/fs.h"

namespace vh::update {
namespace {

constexpr long kMaxRedirects = 5;

// curl_global_init runs once, guarded by the thread-safe initialisation of a function-local
// static. Every Easy calls this, and so does is_https_url before it uses the URL API.
void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// `h` is null when curl_easy_init fails, and every caller checks it. `error` starts zeroed so that
// detail can tell whether curl wrote a message into it.
struct Easy {
  CURL* h = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Easy() {
    global_init();
    h = curl_easy_init();
  }
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

// Precondition: `e.h` is not null. The error buffer points into `e`, so `e` must outlive the
// transfer. NOSIGNAL keeps curl's time-outs from using signals, because transfers run on worker
// threads.
void apply(Easy& e, const std::string& url, const HttpOptions& o) {
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e.error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect to http ends the transfer with CURLE_UNSUPPORTED_PROTOCOL, which failure_text
  // reports as a non-https address.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The connect limit is always set. The total and stall limits apply only when they are positive;
  // zero or a negative value means no limit. The stall limit aborts a transfer that stays below
  // kLowSpeedBytes per second for stall_timeout_s seconds.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  if (o.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, o.total_timeout_s);
  if (o.stall_timeout_s > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, o.stall_timeout_s);
  }
  if (o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "veltrane-helper-updater");
}

// Prefers curl's error buffer, which is more specific, and falls back to the generic text for the
// code.
std::string detail(const Easy& e, CURLcode rc) {
  return e.error[0] ? std::string(e.error) : std::string(curl_easy_strerror(rc));
}

// curl reports the connect limit, the total limit and the low-speed limit alike as a time-out.
// Once the request was under way (connected, TLS done) and the total limit was not reached,
// it was the speed.
bool ended_for_low_speed(const Easy& e, CURLcode rc, const HttpOptions& o) {
  // The _T times are in microseconds, and a pretransfer time above zero means connect and TLS
  // finished. For example, with a total limit of 300 s and a time-out at 120 s: 120,000,000 <
  // 300,000,000, so it counts as slow speed. A time-out at 300 s counts as a plain time-out.
  if (rc != CURLE_OPERATION_TIMEDOUT || o.stall_timeout_s <= 0) return false;
  curl_off_t pretransfer = 0, total = 0;
  curl_easy_getinfo(e.h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(e.h, CURLINFO_TOTAL_TIME_T, &total);
  if (pretransfer <= 0) return false;
  return o.total_timeout_s <= 0 || total < static_cast<curl_off_t>(o.total_timeout_s) * 1000000;
}

// The text for a failed transfer; `what` names the transfer ("更新清单", "更新包").
std::string failure_text(const Easy& e, CURLcode rc, const std::string& what,
                         const HttpOptions& o) {
  std::string d = detail(e, rc);
  // This check comes before the switch because a slow-speed stop shares CURLE_OPERATION_TIMEDOUT
  // with the other limits.
  if (ended_for_low_speed(e, rc, o))
    return fmt::format("下载{}的速度过慢（连续 {} 秒低于 {} KiB/s），已停止，请检查网络连接后重试（{}）",
                       what, o.stall_timeout_s, kLowSpeedBytes / 1024, d);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("{}的地址或其重定向不是 https，已拒绝（{}）", what, d);
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("{}的重定向超过 {} 次，已停止（{}）", what, kMaxRedirects, d);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("无法解析更新服务器地址，请检查网络连接（{}）", d);
    case CURLE_COULDNT_CONNECT:
      return fmt::format("无法连接更新服务器，请检查网络连接（{}）", d);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("连接更新服务器超时（{}）", d);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return fmt::format("与更新服务器的 TLS 连接失败，证书无法验证（{}）", d);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return fmt::format("下载{}时连接中断，文件不完整（{}）", what, d);
    case CURLE_FILESIZE_EXCEEDED:
      return fmt::format("{}过大，已拒绝（{}）", what, d);
    default:
      return fmt::format("获取{}失败（{}）", what, d);
  }
}

Result<void> check_status(Easy& e, const std::string& what) {
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  // A status of 0, meaning no response was recorded, also fails.
  if (status < 200 || status >= 300)
    return fail(fmt::format("更新服务器返回 HTTP {}，无法获取{}", status, what));
  return ok();
}

}  // namespace

bool is_https_url(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  char host0 = url[scheme.size()];
  if (host0 == '/' || host0 == '?' || host0 == '#') return false;
  if (url.find('\0') != std::string::npos) return false;  // libcurl would read only its head
  // What libcurl's own parser refuses (blanks, control characters, a bad port, no host) no
  // transfer can use.
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  return part(CURLUPART_SCHEME) == "https" && !part(CURLUPART_HOST).empty();
}

Result<std::string> fetch_text(const std::string& url, const HttpOptions& options,
                               size_t max_bytes) {
  const std::string what = "更新清单";
  if (!is_https_url(url)) return fail(fmt::format("{}的地址不是 https，已拒绝：{}", what, url));
  Easy e;
  if (!e.h) return fail("无法初始化网络请求（libcurl）");
  apply(e, url, options);
  struct Sink {
    std::string body;
    size_t max;
    bool too_big = false;
  } sink{{}, max_bytes, false};
  // The manifest may come compressed; the cap applies to the decoded text. (Packages are
  // fetched as they are, so their length is the announced one.)
  curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");
  // curl refuses a body whose announced length exceeds the cap. When the body is compressed, the
  // announced length is the compressed size, so the sink also checks the decoded size.
  curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* d) -> size_t {
                     auto* s = static_cast<Sink*>(d);
                     size_t len = size * n;
                     // For example, with a 1,048,576-byte cap, 1,000,000 bytes already kept and a
                     // 100,000-byte chunk, the total is 1,100,000, over the cap. Returning 0 then
                     // aborts the transfer.
                     if (s->body.size() + len > s->max) {
                       s->too_big = true;
                       return 0;  // ends the transfer
                     }
                     s->body.append(p, len);
                     return len;
                   });
  CURLcode rc = curl_easy_perform(e.h);
  // too_big is checked before `rc`, because the aborted write makes `rc` a write error, and the
  // size message is the useful one.
  if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(fmt::format("{}超过 {} 字节的上限，已拒绝", what, max_bytes));
  if (rc != CURLE_OK) {
    // A refused status (404, 500) comes back as a complete transfer; report the status.
    return fail(failure_text(e, rc, what, options));
  }
  if (auto s = check_status(e, what); !s) return fail(s.error());
  return std::move(sink.body);
}

// The fd belongs to the caller and is neither closed nor rewound. `started` fires once, with the
// announced length or nullopt when there is none, and `chunk` fires once per write.
Result<void> download_to(const std::string& url, int fd, const HttpOptions& options,
                         const DownloadCallbacks& callbacks) {
  const std::string what = "更新包";
  if (!is_https_url(url)) return fail(fmt::format("{}的地址不是 https，已拒绝：{}", what, url));
  Easy e;
  if (!e.h) return fail("无法初始化网络请求（libcurl）");
  apply(e, url, options);
  struct Sink {
    Easy* e;
    int fd;
    const DownloadCallbacks* cb;
    bool started = false;
    bool bad_status = false;
    std::string write_error;
    uint64_t received = 0;
  } sink{&e, fd, &callbacks, false, false, {}, 0};
  // Error responses reach the write callback, which checks the status before writing any byte, so
  // an error page never lands in the file.
  curl_easy_setopt(e.h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t size, size_t n, void* d) -> size_t {
                     auto* s = static_cast<Sink*>(d);
                     size_t len = size * n;
                     if (!s->started) {
                       long status = 0;
                       curl_easy_getinfo(s->e->h, CURLINFO_RESPONSE_CODE, &status);
                       if (status < 200 || status >= 300) {
                         s->bad_status = true;
                         return 0;
                       }
                       s->started = true;
                       curl_off_t length = -1;
                       curl_easy_getinfo(s->e->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                       if (s->cb->started)
                         s->cb->started(length >= 0 ? std::optional<uint64_t>(length)
                                                    : std::nullopt);
                     }
                     // A failed write is stored and aborts the transfer. It is checked first after
                     // perform, because `rc` would then only say that the write failed.
                     if (auto w = write_all(s->fd, std::string_view(p, len)); !w) {
                       s->write_error = w.error();
                       return 0;
                     }
                     s->received += len;
                     if (s->cb->chunk) s->cb->chunk(len);
                     return len;
                   });
  CURLcode rc = curl_easy_perform(e.h);
  if (!sink.write_error.empty())
    return fail(fmt::format("无法写入下载的更新包：{}", sink.write_error));
  // A refused status aborts the transfer too, so it is reported as the HTTP status before the
  // generic code is reported.
  if (sink.bad_status) {
    if (auto s = check_status(e, what); !s) return fail(s.error());
  }
  if (rc != CURLE_OK) return fail(failure_text(e, rc, what, options));
  if (auto s = check_status(e, what); !s) return fail(s.error());
  curl_off_t length = -1;
  curl_easy_getinfo(e.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // No Accept-Encoding is set here, so the announced length counts raw bytes. For example, 900
  // bytes received out of 1000 announced fails even though `rc` is CURLE_OK.
  if (length >= 0 && sink.received != static_cast<uint64_t>(length))
    return fail(fmt::format("下载更新包时连接中断，文件不完整（收到 {} / {} 字节）", sink.received,
                            static_cast<uint64_t>(length)));
  // An empty body never calls the write callback, so `started` is sent here with length 0 to let
  // listeners still see the transfer begin.
  if (!sink.started && callbacks.started) callbacks.started(std::optional<uint64_t>(0));
  return ok();
}

}  // namespace vh::update
