// The self-updater's commands: glue between the page and src/update. Offers found by `check`
// wait in the plugin's state under a resource id (`rid`) until the page downloads them; the
// transfers run on their own threads and report through the page's channel callback.
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/process.h"
#include "host/plugin.h"
#include "host/main_loop.h"
#include "update/updater.h"

namespace vh::host {
namespace {

constexpr size_t kProgressStep = 64 * 1024;  // progress events carry at least this much

spdlog::logger& log() { return logger("veltrane_helper::host::updater"); }

struct State {
  std::mutex mutex;
  uint32_t next_rid = 1;
  std::map<uint32_t, update::Offer> offers;
  std::map<uint32_t, std::shared_ptr<update::VerifiedPackage>> downloaded;
  // Offers whose downloaded package a failed install used up: the next install downloads the
  // package again (a fresh, verified copy) instead of saying there is none.
  std::set<uint32_t> spent;
  std::set<uint32_t> busy;
};

State& state() {
  static auto* s = new State;  // outlives detached workers
  return *s;
}

update::Settings settings_of(const AppContext& ctx) {
  update::Settings s;
  s.endpoints = ctx.updater.endpoints;
  s.pubkey = ctx.updater.pubkey;
  s.current_version = ctx.version;
  // The kind (which may ask dpkg or rpm) is filled in on the worker: see with_kind.
  s.appimage_path = update::this_appimage().value_or("");
#ifdef VH_UPDATER_TEST
  // Test build only: a local feed, a test key and the test's certificate authority.
  if (auto v = get_env("VELTRANE_HELPER_TEST_UPDATE_ENDPOINT")) s.endpoints = {*v};
  if (auto v = get_env("VELTRANE_HELPER_TEST_UPDATE_PUBKEY")) s.pubkey = *v;
  if (auto v = get_env("VELTRANE_HELPER_TEST_UPDATE_CA_FILE")) s.http.ca_file = *v;
#endif
  return s;
}

// Off the main loop only: the first call runs the package managers.
update::Settings with_kind(update::Settings s) {
  s.kind = update::this_package_kind();
  return s;
}

// The rid as the page sent it: a number beyond the ids' range names no offer (it must not wrap
// onto one that exists).
std::optional<uint64_t> rid_of(const nlohmann::json& args) {
  if (args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned())
    return args["rid"].get<uint64_t>();
  return std::nullopt;
}

std::optional<uint32_t> channel_of(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("onEvent") || !args["onEvent"].is_string())
    return std::nullopt;
  std::string v = args["onEvent"].get<std::string>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!v.starts_with(prefix)) return std::nullopt;
  try {
    return static_cast<uint32_t>(std::stoul(v.substr(prefix.size())));
  } catch (...) {
    return std::nullopt;
  }
}

// Progress through the page's channel, in order (the main loop runs them first in, first out).
update::Progress channel_progress(Shell* shell, std::optional<uint32_t> channel) {
  if (!channel) return {};
  uint32_t id = *channel;
  auto send = [shell, id](nlohmann::json message) {
    on_main([shell, id, message = std::move(message)] { shell->send_to_channel(id, message); });
  };
  auto pending = std::make_shared<size_t>(0);
  update::Progress p;
  p.started = [send](std::optional<uint64_t> length) {
    send({{"event", "Started"},
          {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
  };
  p.chunk = [send, pending](size_t n) {
    *pending += n;
    if (*pending < kProgressStep) return;
    send({{"event", "Progress"}, {"data", {{"chunkLength", *pending}}}});
    *pending = 0;
  };
  p.finished = [send, pending] {
    if (*pending) send({{"event", "Progress"}, {"data", {{"chunkLength", *pending}}}});
    *pending = 0;
    send({{"event", "Finished"}});
  };
  return p;
}

// Takes `rid` for one transfer at a time; the offer is copied out.
Result<update::Offer> claim(uint64_t rid) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  auto it = rid <= UINT32_MAX ? st.offers.find(static_cast<uint32_t>(rid)) : st.offers.end();
  if (it == st.offers.end()) return fail(fmt::format("找不到待安装的更新（rid {}），请重新检查更新", rid));
  if (!st.busy.insert(it->first).second) return fail("这个更新正在下载或安装中");
  return it->second;
}

void release(uint32_t rid, bool done) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.busy.erase(rid);
  if (done) {
    st.offers.erase(rid);
    st.spent.erase(rid);
  }
}

void check(Shell& shell, const nlohmann::json&, Reply reply) {
  update::Settings settings = settings_of(shell.context());
  std::thread([settings = std::move(settings), reply = std::move(reply)] {
    auto r = update::check(with_kind(settings));
    if (!r) {
      log().warn("[更新] 检查更新失败：{}", r.error());
      return reply(fail(r.error()));
    }
    if (!*r) return reply(Value(nullptr));
    const update::Offer& offer = **r;
    log().info("[更新] 发现新版本 {}（{}）", offer.version, offer.platform);
    uint32_t rid;
    {
      auto& st = state();
      std::lock_guard lock(st.mutex);
      rid = st.next_rid++;
      st.offers[rid] = offer;
    }
    reply(Value{{"rid", rid},
                {"version", offer.version},
                {"currentVersion", offer.current_version},
                {"date", offer.date ? Value(*offer.date) : Value()},
                {"body", offer.body}});
  }).detach();
}

enum class Step { DownloadAndInstall, Download, Install };

void run(Shell& shell, const nlohmann::json& args, Reply reply, Step step) {
  auto given = rid_of(args);
  if (!given) return reply(fail("缺少参数 rid"));
  auto offer = claim(*given);
  if (!offer) return reply(fail(offer.error()));
  const uint32_t rid = static_cast<uint32_t>(*given);  // in range once claimed
  update::Settings settings = settings_of(shell.context());
  update::Progress progress = channel_progress(&shell, channel_of(args));
  std::thread([=, offer = std::move(*offer), reply = std::move(reply)] {
    const update::Settings s = with_kind(settings);
    Result<void> r;
    if (step == Step::DownloadAndInstall) {
      r = update::download_and_install(s, offer, progress);
    } else if (step == Step::Download) {
      auto package = update::download(s, offer, progress);
      if (package) {
        std::lock_guard lock(state().mutex);
        state().downloaded[rid] = std::make_shared<update::VerifiedPackage>(std::move(*package));
      } else {
        r = fail(package.error());
      }
    } else {
      std::shared_ptr<update::VerifiedPackage> package;
      bool again = false;
      {
        std::lock_guard lock(state().mutex);
        if (auto it = state().downloaded.find(rid); it != state().downloaded.end()) {
          package = it->second;
          state().downloaded.erase(it);
        }
        again = state().spent.contains(rid);
      }
      if (package) {
        r = update::install(s, offer, std::move(*package));
      } else if (again) {
        r = update::download_and_install(s, offer, progress);
      } else {
        r = fail("这个更新还没有下载");
      }
      if (!r && (package || again)) {
        std::lock_guard lock(state().mutex);
        state().spent.insert(rid);
      }
    }
    release(rid, r && step != Step::Download);
    if (!r) {
      log().error("[更新] {}失败：{}", step == Step::Download ? "下载更新" : "更新安装", r.error());
      return reply(fail(r.error()));
    }
    if (step != Step::Download) log().info("[更新] 新版本 {} 已安装", offer.version);
    reply(Value(nullptr));
  }).detach();
}

}  // namespace

Plugin updater_plugin() {
  Plugin p;
  p.name = "updater";
  p.commands["check"] = check;
  p.commands["download_and_install"] = [](Shell& s, const nlohmann::json& a, Reply r) {
    run(s, a, std::move(r), Step::DownloadAndInstall);
  };
  p.commands["download"] = [](Shell& s, const nlohmann::json& a, Reply r) {
    run(s, a, std::move(r), Step::Download);
  };
  p.commands["install"] = [](Shell& s, const nlohmann::json& a, Reply r) {
    run(s, a, std::move(r), Step::Install);
  };
  return p;
}

}  // namespace vh::host
