#pragma once
// Public addresses the program hands to npm and git. One place, so a mirror change is one edit.

namespace vh {

inline constexpr unsigned short GATEWAY_PORT = 18789;

// A public npm mirror that answers well from mainland China, and its binary download base.
inline constexpr const char* DEFAULT_NPM_REGISTRY = "https://registry.npmmirror.com/";
inline constexpr const char* NPM_MIRROR_DOMAIN = "registry.npmmirror.com";
inline constexpr const char* NPM_MIRROR_BINARY_BASE = "https://cdn.npmmirror.com";

inline constexpr const char* GITHUB_HTTPS_BASE = "https://github.com/";
inline constexpr const char* GITHUB_SCP_PREFIX = "git@github.com:";
inline constexpr const char* GITHUB_SSH_URL_PREFIX = "ssh://git@github.com/";
// A public GitHub download proxy, put in front of a full GitHub URL.
inline constexpr const char* GITHUB_PROXY_PREFIX = "https://gh-proxy.com/";

// The helper's own setting that, when set and not empty, replaces the install's gateway token
// (shell::gateway_token) in every agent run and the gateway.
inline constexpr const char* GATEWAY_TOKEN_SETTING = "VELTRANE_HELPER_GATEWAY_TOKEN";

}  // namespace vh
