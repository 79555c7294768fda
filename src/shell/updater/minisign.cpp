/*
 * Reads minisign files and checks their Ed25519 signatures with libsodium. Both parsers undo two
 * layers of base64, first around the whole file and then on its key or signature lines, and cut
 * the resulting bytes at fixed offsets. verify() and verify_digest() settle which bytes were
 * signed, and both end in check(), which tests the key id, the signature and the trusted comment
 * in that order. FileHasher yields the same digest for pieces as for the whole file, so a streamed
 * download and one in memory are judged alike.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace pelmo::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium has to be initialised before its other functions are used. call_once makes threads
// that arrive during the first call wait for it to end.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init answers 1 when the library was already initialised, so only a negative
        // result is a failure.
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can work
    });
}

Result<std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // large enough; it is cut to the real length afterwards.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // No characters to ignore are named and no end pointer is asked for, so a blank inside the
    // text or leftover characters after it make the call fail. This is why callers trim first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return make_error("not valid base64");
    out.resize(length);
    return out;
}

std::string_view trim_blank(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of a decoded minisign file, without line ends; a final empty line is dropped.
std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\nb\n" gives "a" and "b": after the second line start is 4, the size, and the loop ends.
    // "a\n\n" gives "a" and an empty line, which counts in the parsers' line checks.
    while (start < file.size()) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos) end = file.size();
        std::string line = file.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// A base64 line holding exactly `size` bytes.
Result<std::string> decode_line(const std::string& line, std::size_t size, std::string_view what) {
    auto bytes = decode_base64(trim_blank(line));
    // The exact size is what keeps the fixed offsets used by copy_into within the bytes.
    if (!bytes || bytes->size() != size) return make_error(std::string(what) + " is malformed");
    return bytes;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The caller guarantees that offset + N does not exceed the size of `bytes`; nothing is checked
// here.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset) {
    std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The id is stored with its lowest byte first, so it is printed from the back: bytes 01 02 03
    // 04 05 06 07 08 read "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 0xF];
    }
    return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    auto file = decode_base64(trim_blank(base64_file));
    if (!file) return make_error("the public key is " + file.error());
    const auto lines = lines_of(*file);
    if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
        return make_error("the public key is not a minisign public-key file");
    // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10.
    auto bytes = decode_line(lines[1], 2 + 8 + 32, "the public key line");
    if (!bytes) return make_error(bytes.error());
    // Keys carry "Ed" whichever form their signatures take; "ED" occurs only in signatures.
    if (bytes->compare(0, 2, "Ed") != 0) return make_error("the public key has an unsupported algorithm");
    PublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
    auto file = decode_base64(trim_blank(base64_file));
    if (!file) return make_error("the signature is " + file.error());
    const auto lines = lines_of(*file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
        return make_error("the signature is not a minisign signature file");
    // 74 bytes: the algorithm at 0, the key id at 2 and the signature from 10 to the end.
    auto bytes = decode_line(lines[1], 2 + 8 + 64, "the signature line");
    if (!bytes) return make_error(bytes.error());
    auto global = decode_line(lines[3], 64, "the global signature line");
    if (!global) return make_error(global.error());

    Signature sig;
    const std::string algorithm = bytes->substr(0, 2);
    // The two tags differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (algorithm == "ED") sig.prehashed = true;
    else if (algorithm != "Ed") return make_error("the signature has an unsupported algorithm");
    copy_into(sig.key_id, *bytes, 2);
    copy_into(sig.signature, *bytes, 10);
    // Not trimmed, because the global signature covers the comment byte for byte; dropping a
    // trailing space would make check() fail.
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    copy_into(sig.global_signature, *global, 0);
    return sig;
}

namespace {

// The checks common to both forms; `message` is the file, or its hash when prehashed.
Status check(const PublicKey& key, const Signature& signature, const unsigned char* message, std::size_t size) {
    ensure_sodium();
    // Compared first so that a signature made with another key is reported as that and not as a
    // mismatch with the file.
    if (signature.key_id != key.key_id)
        return make_error("the signature was made with another key (key id " + key_id_text(signature.key_id) +
                          ", expected " + key_id_text(key.key_id) + ")");
    if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0)
        return make_error("the signature does not match the downloaded file");

    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so a 20-character comment gives 84 bytes. This ties the comment to this one
    // signature.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
        return make_error("the trusted comment of the signature has been altered");
    return ok_status();
}

}  // namespace

FileHasher::FileHasher() {
    ensure_sodium();
    // No key is used, and the full 64-byte length is required: BLAKE2b mixes the output length
    // into its state, so a shorter digest would be a different hash and not a prefix of this one.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHasher::update(std::string_view piece) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Ends the hash; the object takes no further pieces after this.
FileDigest FileHasher::finish() {
    FileDigest digest{};
    static_assert(std::tuple_size_v<FileDigest> == crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
}

Status verify_digest(const PublicKey& key, const Signature& signature, const FileDigest& digest) {
    // A legacy signature signs the file itself, so a digest cannot stand in for it.
    if (!signature.prehashed) return make_error("the signature is not made over a hash of the file");
    return check(key, signature, digest.data(), digest.size());
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    // Hashes the whole data in one piece and then joins the path used for streamed files.
    if (signature.prehashed) {
        FileHasher hasher;
        hasher.update(data);
        return verify_digest(key, signature, hasher.finish());
    }
    return check(key, signature, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace pelmo::shell::updater
