#pragma once
// A self-update feed over HTTPS on 127.0.0.1 for the updater's tests: a certificate authority
// made here (trusted through the test-only CA setting), minisign keys, packages signed through
// scripts/sign-update.sh, and the tests/fakes/update-feed server.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/test_env.h"

namespace vh::test {

// Runs a program to completion and answers its standard output. A failure to start or a non-zero
// exit is recorded with ADD_FAILURE, which does not stop the test. The output is still returned
// when the exit fails, and an empty string is returned when the program could not be run.
inline std::string run_ok(const std::string& program, std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  auto r = run_capture(o);
  if (!r) ADD_FAILURE() << program << ": " << r.error();
  else if (!r->status.success()) ADD_FAILURE() << program << " failed: " << r->err << r->out;
  return r ? r->out : "";
}

// Standard base64 with '=' padding. The loop encodes full 3-byte groups, and the tail branches
// handle the 1 or 2 bytes left over, for example "Man" gives "TWFu", "Ma" gives "TWE=" and "M"
// gives "TQ==". An empty input gives an empty string.
inline std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Packs three bytes into 24 bits, which the next line splits into four 6-bit indexes into the
    // table.
    unsigned v = (uint8_t)data[i] << 16 | (uint8_t)data[i + 1] << 8 | (uint8_t)data[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = (uint8_t)data[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (uint8_t)data[i] << 16 | (uint8_t)data[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// One feed, keys and certificates for the whole test program.
struct World {
  // Declared before the path strings so that the directory exists by the time the constructor body
  // derives www, keys and the other paths from it.
  TempDir dir;
  std::string www, keys, ca, pub_b64, other_key;
  int port = 0;
  pid_t server = -1;

  World() {
    www = dir.path() + "/www";
    keys = dir.path() + "/keys";
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(keys);
    // Two minisign keys: the trusted one and another.
    run_ok("minisign", {"-G", "-W", "-p", keys + "/test.pub", "-s", keys + "/test.key"});
    run_ok("minisign", {"-G", "-W", "-p", keys + "/other.pub", "-s", keys + "/other.key"});
    // The whole .pub file, comment line included, is base64-encoded because that is the form
    // Settings::pubkey takes in the tests.
    pub_b64 = base64(read_file(keys + "/test.pub"));
    other_key = keys + "/other.key";
    // A certificate authority and a server certificate for 127.0.0.1.
    std::string pki = dir.path() + "/pki";
    std::filesystem::create_directories(pki);
    ca = pki + "/ca.pem";
    run_ok("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/ca.key",
                       "-out", ca, "-days", "2", "-subj", "/CN=Updater Test CA"});
    run_ok("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/server.key",
                       "-out", pki + "/server.csr", "-subj", "/CN=127.0.0.1"});
    write_file(pki + "/ext", "subjectAltName=IP:127.0.0.1\n");
    run_ok("openssl", {"x509", "-req", "-in", pki + "/server.csr", "-CA", ca, "-CAkey",
                       pki + "/ca.key", "-CAcreateserial", "-out", pki + "/server.pem", "-days",
                       "2", "-extfile", pki + "/ext"});
    ProcessOptions o;
    o.program = fakes_dir() + "/update-feed";
    o.args = {www, "--cert", pki + "/server.pem", "--key", pki + "/server.key", "--port-file",
              dir.path() + "/port", "--ttl", "300"};
    // The feed's standard output and error go to files in the scratch directory, where they can be
    // inspected after a failing test.
    auto pid = spawn_detached(o, dir.path() + "/feed.out", dir.path() + "/feed.err");
    if (!pid) throw std::runtime_error(pid.error());
    server = *pid;
    // Polls for the port file for up to 300 × 50 ms = 15 s, since the server writes the file only
    // once it is listening.
    for (int i = 0; i < 300 && !std::filesystem::exists(dir.path() + "/port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = std::stoi(read_file(dir.path() + "/port"));
  }
  ~World() {
    if (server > 0) ::kill(server, SIGTERM);
  }

  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}/{}", port, path);
  }

  // Writes a package and signs it with scripts/sign-update.sh; gives the manifest signature.
  std::string publish_package(const std::string& name, const std::string& content,
                              const std::string& version, const std::string& key = "") const {
    write_file(www + "/" + name, content);
    // The signing script takes the file, the version and the secret key, and prints the signature
    // on stdout. Its trailing newlines are stripped so the text can go straight into a manifest.
    // An empty key means the trusted test key.
    std::string out = run_ok(std::string(VH_SOURCE_DIR) + "/scripts/sign-update.sh",
                             {www + "/" + name, version, key.empty() ? keys + "/test.key" : key});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void publish_manifest(const nlohmann::json& manifest) const {
    write_file(www + "/latest.json", manifest.dump());
  }

  // Splits the server's request log at newlines, giving one entry per request line. A log that
  // does not exist yet gives an empty list.
  std::vector<std::string> requests() const {
    const std::string log = www + "/requests.log";
    std::string text = std::filesystem::exists(log) ? read_file(log) : "";
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
};

inline World& world() {
  static World w;  // ended at exit; the feed's own time limit covers a crash
  return w;
}

// The start of an AppImage of type 2: an ELF header carrying 'A', 'I', 2 in bytes 8 to 10.
inline std::string appimage_bytes(const std::string& body) {
  return std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02\x00\x00\x00\x00\x00", 16) + body;
}

inline nlohmann::json manifest_for(const std::string& version, const std::string& key,
                                   const std::string& url, const std::string& sig) {
  // The manifest carries a single platform entry under the given key. The notes and pub_date
  // values are what the check tests expect back as an offer's body and date.
  return {{"version", version},
          {"notes", "修复若干问题"},
          {"pub_date", "2026-12-01T08:00:00Z"},
          {"platforms", {{key, {{"url", url}, {"signature", sig}}}}}};
}

}  // namespace vh::test
