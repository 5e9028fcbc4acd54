/*
 * Keeps one process-wide registry, guarded by a single mutex, that holds the parsed filter
 * directives, the shared console sink and the loggers by name. init_logging parses the filter text
 * once into directives, sets the console colour mode and re-levels any loggers created before it
 * ran. logger() creates a logger on first request with the shared sinks and the level that
 * level_for picks. Capture mode adds one in-memory sink to every existing and later logger and
 * opens each to trace, so tests see records whatever the filter says.
 */
#include "core/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

namespace vh {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

// base_sink locks mutex_ around sink_it_, so lines() and clear() take the same mutex to copy or
// empty lines_ while loggers are writing.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{} {}: {}", spdlog::level::to_string_view(msg.level),
                                 msg.logger_name, msg.payload));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct Registry {
  std::mutex mutex;
  // Starts as an info default so loggers requested before init_logging still get a level.
  std::vector<Directive> directives{{"", spdlog::level::info}};
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<CaptureSink> capture;
  bool initialised = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string trim_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A target is a module path: letters, digits, '_', '-', '.' and "::" separators.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != ':') return false;
  return true;
}

// The longest matching target wins, and a later directive wins a tie because of >=. With
// {"",off},{"a",debug},{"a::b",warn}, target "a::b::c" gets warn, while "ab" matches only "" and
// gets off, since a prefix must be followed by "::".
spdlog::level::level_enum level_for(const Registry& r, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::info;
  size_t best = 0;
  bool any = false;
  for (const auto& d : r.directives) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (matches && (!any || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      any = true;
    }
  }
  return level;
}

// Builds the console sink only on the first call; init_logging's cast of sinks.front() depends on
// it being first.
void ensure_sinks(Registry& r) {
  if (!r.sinks.empty()) return;
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v", spdlog::pattern_time_type::utc));
  r.sinks.push_back(console);
}

}  // namespace

std::vector<std::string> init_logging(const char* filter_text, const char* style_text) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> warnings;
  // A later call changes nothing and returns no warnings.
  if (r.initialised) return warnings;
  r.initialised = true;

  std::vector<Directive> directives;
  std::string filter = filter_text ? filter_text : "";
  // A missing or empty filter means info.
  if (filter.empty()) filter = "info";
  size_t start = 0;
  // The <= bound and setting start past the end after the last item make the final item parse
  // exactly once; empty items from ",," or a trailing comma are skipped.
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    std::string item = trim_blanks(
        filter.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? filter.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (auto level = parse_level(item)) {
        directives.push_back({"", *level});
      } else if (valid_target(item)) {
        // A bare module path means "everything from it".
        directives.push_back({item, spdlog::level::trace});
      } else {
        warnings.push_back(fmt::format("invalid logging spec '{}'", item));
      }
      continue;
    }
    std::string target = trim_blanks(item.substr(0, eq));
    auto level = parse_level(trim_blanks(item.substr(eq + 1)));
    if (!level || !valid_target(target)) {
      warnings.push_back(fmt::format("invalid logging spec '{}'", item));
      continue;
    }
    directives.push_back({target, *level});
  }
  // Only when every item was rejected or blank; an info default is added, so has_default is then
  // true.
  if (directives.empty()) directives.push_back({"", spdlog::level::info});
  // A filter of only targets still leaves the rest at the default.
  bool has_default = false;
  for (auto& d : directives) has_default |= d.target.empty();
  // For a filter such as "a=debug", every target without a matching directive is set to off.
  if (!has_default) directives.insert(directives.begin(), {"", spdlog::level::off});
  r.directives = directives;

  ensure_sinks(r);
  // "auto" keeps the automatic mode set in ensure_sinks; any other unknown value does the same.
  std::string style = style_text ? style_text : "auto";
  auto* console = dynamic_cast<spdlog::sinks::stderr_color_sink_mt*>(r.sinks.front().get());
  if (console) {
    if (style == "always") console->set_color_mode(spdlog::color_mode::always);
    else if (style == "never") console->set_color_mode(spdlog::color_mode::never);
  }
  // Loggers created before this call get their level from the new directives.
  for (auto& [name, lg] : r.loggers) lg->set_level(level_for(r, name));
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s, ignoring it\n", w.c_str());
  return warnings;
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  ensure_sinks(r);
  // Each logger copies the shared sink list; the capture sink is appended only if capture has
  // started.
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  if (r.capture) lg->sinks().push_back(r.capture);
  lg->set_level(r.capture ? spdlog::level::trace : level_for(r, target));
  // Every record is flushed as soon as it is written.
  lg->flush_on(spdlog::level::trace);
  // The reference stays valid because the map owns the logger and no code here ever erases
  // entries.
  auto& ref = *lg;
  r.loggers.emplace(std::string(target), std::move(lg));
  return ref;
}

void log_capture_start() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A second start keeps the existing sink and the lines it already holds.
  if (r.capture) return;
  r.capture = std::make_shared<CaptureSink>();
  for (auto& [name, lg] : r.loggers) {
    lg->sinks().push_back(r.capture);
    lg->set_level(spdlog::level::trace);
  }
}

std::vector<std::string> log_capture_lines() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.capture ? r.capture->lines() : std::vector<std::string>{};
}

void log_capture_clear() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.capture) r.capture->clear();
}

}  // namespace vh
