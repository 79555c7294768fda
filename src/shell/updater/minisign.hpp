#pragma once
// minisign public keys and signatures, verified with libsodium. Both come as the base64 form of
// the whole minisign file (comment line and key or signature lines), as update manifests carry them.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace pelmo::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed; "Ed": the file itself
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

Result<PublicKey> parse_public_key(std::string_view base64_file);
Result<Signature> parse_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Checks key id, the signature over `data` and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The BLAKE2b-512 hash that a prehashed signature signs, taken piece by piece as a file arrives.
using FileDigest = std::array<std::uint8_t, 64>;
class FileHasher {
public:
    FileHasher();
    void update(std::string_view piece);
    FileDigest finish();

private:
    crypto_generichash_state state_{};
};

// verify() for a prehashed signature, given the hash of the file.
Status verify_digest(const PublicKey& key, const Signature& signature, const FileDigest& digest);

}  // namespace pelmo::shell::updater
