/*
 * Parses minisign key and signature texts into fixed-size byte fields and checks a downloaded file
 * against them with libsodium's Ed25519. Both parsers accept either the file text or its Base64;
 * file_lines turns either form into lines before the Base64 payload lines are decoded. verify_file
 * checks the key id, then the global signature over the signature bytes plus the trusted comment,
 * and only then hashes or reads the file. A mismatched key or comment is therefore refused before
 * the file is touched.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

namespace vh::update {
namespace {

// sodium_init returns 0 on first success and 1 when libsodium is already initialized, so any
// non-negative result counts. The static evaluates it once, thread-safely, for every caller.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strips spaces, tabs, CR and LF from both ends; a string made only of those becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  return std::string(s);
}

// The output buffer is sized to the input, which always suffices because Base64 decodes to fewer
// bytes. No characters are ignored, so any stray character, such as an inner newline, makes
// decoding fail and yields nullopt.
std::optional<std::string> from_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  std::string s = trim(text);
  std::string out(s.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(),
                        s.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file itself when it starts with a comment line, else the Base64 of the file.
std::optional<std::vector<std::string>> file_lines(std::string_view text) {
  // Trimming first lets a file with leading blank lines or a trailing newline still match the
  // comment prefix.
  std::string t = trim(text);
  if (t.starts_with("untrusted comment:")) return vh::split_lines(t);
  auto decoded = from_base64(t);
  // A Base64 text whose decoded content does not start with the comment line gives nullopt too,
  // which callers take as "not a file".
  if (!decoded || !trim(*decoded).starts_with("untrusted comment:")) return std::nullopt;
  return vh::split_lines(trim(*decoded));
}

Result<std::string> read_all(const std::string& path) {
  auto data = vh::read_file(path);
  if (!data) return fail(fmt::format("无法读取下载的更新包：{}", data.error()));
  return data;
}

// Streams the file in 64 KiB reads into an unkeyed 64-byte BLAKE2b state, so prehashed signatures
// never need the whole package in memory. Reads interrupted by a signal are retried.
Result<std::array<uint8_t, 64>> blake2b_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("无法读取下载的更新包：{}", os_error_text(errno)));
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(fmt::format("无法读取下载的更新包：{}", os_error_text(e)));
    }
    if (n == 0) break;
    crypto_generichash_update(&st, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<uint8_t, 64> digest{};
  crypto_generichash_final(&st, digest.data(), digest.size());
  return digest;
}

}  // namespace

// Bytes are printed from last to first: an id stored as 01 02 03 04 05 06 07 08 prints as
// "0807060504030201".
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// A decoded key is 42 bytes: the two letters "Ed", the 8-byte key id at offset 2, and the 32-byte
// Ed25519 key at offset 10.
Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = file_lines(text);
  std::optional<std::string> raw;
  // When the text starts with the comment line but has no second line, raw stays empty and the key
  // is refused.
  if (lines && lines->size() >= 2) raw = from_base64((*lines)[1]);
  else if (!lines) raw = from_base64(text);  // the bare key line
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return fail("更新公钥无效：不是 minisign 公钥");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = file_lines(text);
  if (!lines || lines->size() < 4 || !(*lines)[2].starts_with("trusted comment: "))
    return fail("更新包签名格式无效：不是 minisign 签名文件");
  auto raw = from_base64((*lines)[1]);
  auto global = from_base64((*lines)[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return fail("更新包签名格式无效：签名数据长度不对");
  Signature sig;
  std::string alg = raw->substr(0, 2);
  if (alg == "ED") sig.prehashed = true;
  else if (alg != "Ed") return fail(fmt::format("更新包签名格式无效：未知的签名算法 {}", alg));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Only the text after the prefix is kept, which is exactly what the global signature covers
  // after the signature bytes.
  sig.trusted_comment = (*lines)[2].substr(std::strlen("trusted comment: "));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<void> verify_file(const std::string& path, const Signature& sig, const PublicKey& key) {
  if (!sodium_ready()) return fail("无法初始化签名校验（libsodium）");
  if (sig.key_id != key.key_id)
    return fail(fmt::format("更新包签名的密钥 ID {} 与本程序信任的公钥 {} 不符，已拒绝",
                            key_id_text(sig.key_id), key_id_text(key.key_id)));
  // The global signature's message is the 64 signature bytes followed directly by the trusted
  // comment text, with nothing between them.
  std::string signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("更新包签名校验失败：可信注释与签名不符（可能被篡改），已拒绝");
  int rc;
  // For "ED" the signed message is the file's 64-byte BLAKE2b digest; for "Ed" it is the whole
  // file, read into memory.
  if (sig.prehashed) {
    auto digest = blake2b_of_file(path);
    if (!digest) return fail(digest.error());
    rc = crypto_sign_verify_detached(sig.signature.data(), digest->data(), digest->size(),
                                     key.key.data());
  } else {
    auto data = read_all(path);
    if (!data) return fail(data.error());
    rc = crypto_sign_verify_detached(sig.signature.data(),
                                     reinterpret_cast<const unsigned char*>(data->data()),
                                     data->size(), key.key.data());
  }
  if (rc != 0) return fail("更新包签名校验失败：文件内容与签名不符，已拒绝");
  return ok();
}

}  // namespace vh::update
