#pragma once
// Reading one call posted by the page's bridge: the JSON text {"cmd": NAME, "args": {...}}.
// Header-only, no GTK.
//
// A call is bounded in size and in nesting before anything is built from it: the parser is
// iterative, values nested deeper than the configuration reader accepts are refused while
// parsing (and skipped without being built), and the arguments are moved out of the message,
// never copied, so no call can exhaust the main thread's stack.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/result.h"

namespace vh::host {

// The largest call the window accepts (a whole configuration fits many times over).
inline constexpr size_t kMaxCallBytes = 16u << 20;
// Containers nested inside one argument's value: the configuration reader's bound, so 127
// levels pass and the 128th is refused.
inline constexpr int kMaxArgumentDepth = 128;

struct BridgeCall {
  std::string cmd;
  nlohmann::json args;
};

namespace detail {

// Builds the document like nlohmann's own DOM parser while counting containers. Past the depth
// bound it stops building and only counts, so that the command's name can still be read for the
// error text. With `name_only` it stops as soon as the name has been read.
class CallSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  CallSax(nlohmann::json& root, bool name_only) : dom_(root, false), name_only_(name_only) {}

  bool null() override { return building() ? dom_.null() : true; }
  bool boolean(bool v) override { return building() ? dom_.boolean(v) : true; }
  bool number_integer(number_integer_t v) override {
    return building() ? dom_.number_integer(v) : true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    return building() ? dom_.number_unsigned(v) : true;
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return building() ? dom_.number_float(v, s) : true;
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && top_key_ == "cmd" && !has_cmd_) {
      cmd_ = v;
      has_cmd_ = true;
      if (name_only_) return false;
    }
    return building() ? dom_.string(v) : true;
  }
  bool binary(binary_t& v) override { return building() ? dom_.binary(v) : true; }
  bool start_object(std::size_t n) override {
    return enter() && (building() ? dom_.start_object(n) : true);
  }
  bool key(string_t& v) override {
    if (depth_ == 1) top_key_ = v;
    if (depth_ == 2 && top_key_ == "args") arg_key_ = v;
    return building() ? dom_.key(v) : true;
  }
  bool end_object() override {
    bool ok = building() ? dom_.end_object() : true;
    --depth_;
    return ok;
  }
  bool start_array(std::size_t n) override {
    return enter() && (building() ? dom_.start_array(n) : true);
  }
  bool end_array() override {
    bool ok = building() ? dom_.end_array() : true;
    --depth_;
    return ok;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& deep_key() const { return deep_key_; }
  bool has_cmd() const { return has_cmd_; }
  const std::string& cmd() const { return cmd_; }
  const std::string& error() const { return error_; }

 private:
  bool building() const { return !too_deep_ && !name_only_; }
  bool enter() {
    ++depth_;
    // The call object and its arguments object come before an argument's own levels.
    if (!too_deep_ && depth_ - 2 >= kMaxArgumentDepth) {
      too_deep_ = true;
      deep_key_ = top_key_ == "args" && depth_ > 2 ? arg_key_ : "args";
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  bool name_only_;
  int depth_ = 0;
  std::string top_key_, arg_key_;
  bool too_deep_ = false;
  std::string deep_key_;
  bool has_cmd_ = false;
  std::string cmd_;
  std::string error_;
};

}  // namespace detail

// The call in `text`, or the error text the page receives.
inline Result<BridgeCall> read_bridge_call(std::string_view text) {
  auto refused = [](const std::string& key, const std::string& cmd, std::string_view why) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why));
  };
  if (text.size() > kMaxCallBytes) {
    nlohmann::json ignored;
    detail::CallSax sax(ignored, true);
    nlohmann::json::sax_parse(text, &sax);
    std::string why = fmt::format("the call of {} bytes exceeds the limit of {} bytes",
                                  text.size(), kMaxCallBytes);
    if (!sax.has_cmd()) return fail(fmt::format("malformed call: {}", why));
    return refused("args", sax.cmd(), why);
  }
  nlohmann::json message;
  detail::CallSax sax(message, false);
  bool parsed = nlohmann::json::sax_parse(text, &sax);
  if (sax.too_deep()) {
    if (!sax.has_cmd()) return fail("malformed call: recursion limit exceeded");
    return refused(sax.deep_key(), sax.cmd(), "recursion limit exceeded");
  }
  if (!parsed) return fail(fmt::format("malformed call: {}", sax.error()));
  if (!message.is_object()) return fail("malformed call: the call is not an object");
  auto name = message.find("cmd");
  if (name == message.end() || !name->is_string())
    return fail("malformed call: the call names no command");
  BridgeCall call;
  call.cmd = std::move(name->get_ref<std::string&>());
  auto args = message.find("args");
  call.args = args == message.end() ? nlohmann::json::object() : std::move(*args);
  return call;
}

}  // namespace vh::host
