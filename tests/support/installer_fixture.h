#pragma once
// A temporary account for the installer and plugin tests: HOME, a resource directory with the
// plugin packages, the fake agent, the fake npm and node, and their call logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/test_env.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::test {

class InstallerFixture : public ::testing::Test {
 protected:
  TempHome home;
  TempDir res;           // the application's resource directory
  TempDir agent_dir;     // VELTRANE_FAKE_SCRIPTS
  TempDir npm_dir;       // NPM_FAKE_SCRIPTS
  TempDir logs;
  ScopedEnv agent_scripts{"VELTRANE_FAKE_SCRIPTS", agent_dir.path()};
  ScopedEnv agent_log{"VELTRANE_FAKE_LOG", logs.path() + "/agent.jsonl"};
  ScopedEnv npm_scripts{"NPM_FAKE_SCRIPTS", npm_dir.path()};
  ScopedEnv npm_log{"NPM_FAKE_LOG", logs.path() + "/npm.jsonl"};
  ScopedEnv npm_agent{"NPM_FAKE_AGENT", fakes_dir() + "/veltrane"};
  ScopedEnv node_version{"NODE_FAKE_VERSION", std::nullopt};
  ScopedEnv shell_env{"SHELL", "/bin/bash"};
  FakeAppHandle app{res.path()};

  void SetUp() override {
    shell::reset_extended_path_cache_for_tests();
    for (const char* name : {"tamvero-qqbot.tgz", "bewlish-wecom.tgz", "quenlibor-ddingtalk.tgz",
                             "k4rvel-tresk-feishu.tgz"})
      write_file(res.path() + "/resources/plugins/" + name, "package");
    // `plugins install <pkg>` adds "<package name> 1.0.0" to the plugin list unless a file
    // fail-<package name> holds the error to print.
    write_file(agent_dir.path() + "/plugins_install.sh",
               "#!/usr/bin/env bash\n"
               "name=$(basename \"$3\" .tgz)\n"
               "if [ -e \"$VELTRANE_FAKE_SCRIPTS/fail-$name\" ]; then cat \"$VELTRANE_FAKE_SCRIPTS/fail-$name\" >&2; exit 1; fi\n"
               "[ \"$name\" = k4rvel-tresk-feishu ] && name=veltrane-lark\n"
               "echo \"$name 1.0.0\" >>\"$VELTRANE_FAKE_SCRIPTS/plugins_list.stdout\"\n"
               "echo \"installed $name\"\n",
               0755);
  }
  void TearDown() override { shell::reset_extended_path_cache_for_tests(); }

  // The fake agent where the installation puts the real one.
  void install_fake_agent() {
    std::string path = sandbox::get_sandbox_veltrane_path();
    write_file(path, vh::test::read_file(fakes_dir() + "/veltrane"), 0755);
  }
  void list_plugins(const std::string& text) { write_file(agent_dir.path() + "/plugins_list.stdout", text); }

  // Every JSON line of a fake's call log.
  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::string path = logs.path() + "/" + name + ".jsonl";
    if (!std::filesystem::exists(path)) return out;
    std::istringstream in(vh::test::read_file(path));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> agent_calls_with(const std::string& first, const std::string& second) const {
    std::vector<nlohmann::json> out;
    for (auto& c : calls("agent"))
      if (c["argv"].size() >= 2 && c["argv"][0] == first && c["argv"][1] == second) out.push_back(c);
    return out;
  }

  // "step progress message" per install-progress event, with " !error" when it carries one.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& p : app.payloads("install-progress")) {
      std::string line = p["step"].get<std::string>() + " " + std::to_string(p["progress"].get<int>()) + " " +
                         p["message"].get<std::string>();
      if (!p["error"].is_null()) line += " !" + p["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> install_log() const {
    std::vector<std::string> out;
    for (const auto& p : app.payloads("install-log")) out.push_back(p.get<std::string>());
    return out;
  }
};

}  // namespace vh::test
