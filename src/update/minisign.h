#pragma once
// minisign public keys and signatures, checked with libsodium (Ed25519; "ED" signatures sign
// the BLAKE2b-512 digest of the file, legacy "Ed" ones the file itself). A signature file is
// four lines: untrusted comment, signature, "trusted comment: ...", and the global signature
// over the signature and the trusted comment's text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vh::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (hex of the little-endian number, upper case).
std::string key_id_text(const std::array<uint8_t, 8>& id);

// `text` is the key file (two lines) or the Base64 of that file, as stored in the application.
Result<PublicKey> parse_public_key(std::string_view text);
// `text` is the signature file or the Base64 of that file, as the update feed carries it.
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the global signature (the trusted comment is the signer's) and then the
// file's signature. The file is read from `path`. Returns nothing on success, else the reason.
Result<void> verify_file(const std::string& path, const Signature& sig, const PublicKey& key);

}  // namespace vh::update
