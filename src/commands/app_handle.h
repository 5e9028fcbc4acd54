#pragma once
// What a command may ask of the window shell. Commands never see GTK: the host implements
// this, and tests use a fake that records events.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vh {

struct FeishuInstaller;  // the running Feishu onboarding installer (commands/feishu)

// The one piece of managed state: the running Feishu installer, or nothing. `mutex` guards the
// slot and the installer's standard input.
struct FeishuInstallSession {
  std::mutex mutex;
  std::shared_ptr<FeishuInstaller> installer;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to the page; callable from any thread.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
  // The shell's path resolver: `relative` under the application's resource directory. Fails
  // only when that directory cannot be determined; does not test that the file exists.
  virtual Result<std::string> resolve_resource(const std::string& relative) = 0;
  // The same resolver as a plain function, for the lower layers that find shipped files.
  std::function<Result<std::string>(const std::string&)> resource_resolver() {
    return [this](const std::string& relative) { return resolve_resource(relative); };
  }
  // The managed FeishuInstallSession, the same object for the whole process.
  virtual FeishuInstallSession& feishu_session() = 0;
};

}  // namespace vh
