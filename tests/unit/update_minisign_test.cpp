// minisign keys and signatures made by Debian's minisign, verified by the updater's own code.
#include <gtest/gtest.h>

#include "shell/updater/minisign.hpp"
#include "update_support.hpp"

namespace pelmo::shell::updater {
namespace {

using test::base64;

// The key pairs and the artifact are made once for the whole suite, since each one needs a run of
// minisign or a file write. Tests share them and must not change them; they alter copies of the
// payload or of a parsed signature instead.
class UpdateMinisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        ours_ = new test::KeyPair(test::make_key_pair(dir_->path(), "ours"));
        theirs_ = new test::KeyPair(test::make_key_pair(dir_->path(), "theirs"));
        test::write_file(file(), payload());
    }
    static void TearDownTestSuite() {
        delete theirs_;
        delete ours_;
        delete dir_;
    }
    // Builds the same 3025 bytes on each call. SetUpTestSuite writes them to the artifact, so
    // verify gets in memory exactly what minisign signed on disk.
    static std::string payload() { return std::string("#!/bin/sh\necho new build\n") + std::string(3000, 'x'); }
    static std::filesystem::path file() { return dir_->path() / "artifact"; }

    // ASSERT macros cannot be used in a function that returns a value, so a parse failure is
    // recorded with EXPECT and an empty key is returned to let the test go on.
    static PublicKey key(const test::KeyPair& pair) {
        auto parsed = parse_public_key(pair.public_base64);
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return parsed.ok() ? *parsed : PublicKey{};
    }
    static Signature signature_of(const std::string& base64_sig) {
        auto parsed = parse_signature(base64_sig);
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return parsed.ok() ? *parsed : Signature{};
    }

    static test::TempDir* dir_;
    static test::KeyPair* ours_;
    static test::KeyPair* theirs_;
};

test::TempDir* UpdateMinisign::dir_ = nullptr;
test::KeyPair* UpdateMinisign::ours_ = nullptr;
test::KeyPair* UpdateMinisign::theirs_ = nullptr;

// minisign signs a hash of the file by default and the file itself in legacy mode. The parser has
// to tell the two apart and verify has to treat each accordingly.
TEST_F(UpdateMinisign, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
    for (bool legacy : {false, true}) {
        const Signature sig = signature_of(test::sign_file(file(), *ours_, legacy));
        EXPECT_EQ(sig.prehashed, !legacy);
        // This is the text sign_file passes to minisign with -t.
        EXPECT_EQ(sig.trusted_comment, "test build");
        auto verified = verify(key(*ours_), sig, payload());
        EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    }
}

TEST_F(UpdateMinisign, RefusesAnotherKeysSignature) {
    const Signature sig = signature_of(test::sign_file(file(), *theirs_));
    const PublicKey ours = key(*ours_);
    auto verified = verify(ours, sig, payload());
    ASSERT_FALSE(verified.ok());
    // The key ids are compared first, which gives a more helpful error than a failed signature
    // would.
    EXPECT_EQ(verified.error(), "the signature was made with another key (key id " + key_id_text(sig.key_id) +
                                    ", expected " + key_id_text(ours.key_id) + ")");

    // The same key id with another key's bytes still fails on the signature itself.
    Signature forged = sig;
    // With the expected id copied in, the id comparison passes and the signature check itself has
    // to refuse.
    forged.key_id = ours.key_id;
    EXPECT_EQ(verify(ours, forged, payload()).error(), "the signature does not match the downloaded file");
}

TEST_F(UpdateMinisign, RefusesAlteredFilesAndComments) {
    for (bool legacy : {false, true}) {
        const Signature sig = signature_of(test::sign_file(file(), *ours_, legacy));
        // Positions 0, 1512 and 3024, the first, middle and last byte, so a verifier that covered
        // only part of the file would be noticed.
        for (std::size_t at : {std::size_t(0), payload().size() / 2, payload().size() - 1}) {
            std::string flipped = payload();
            flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
            EXPECT_EQ(verify(key(*ours_), sig, flipped).error(), "the signature does not match the downloaded file");
        }
        EXPECT_FALSE(verify(key(*ours_), sig, payload() + "\n").ok());

        Signature altered = sig;
        // The file signature still matches the payload. The refusal comes from minisign's second
        // signature, which covers the trusted comment, hence the different error.
        altered.trusted_comment = "test build, trusted";
        EXPECT_EQ(verify(key(*ours_), altered, payload()).error(), "the trusted comment of the signature has been altered");
    }
}

TEST_F(UpdateMinisign, ReadsTheKeyFromItsFileFormOnly) {
    const std::string pub_file = test::read_file(dir_->path() / "ours.pub");
    // Skips the comment line and takes the 56 base64 characters that encode 42 bytes: 2 for the
    // algorithm, 8 for the key id and 32 for the key.
    const std::string key_line = pub_file.substr(pub_file.find('\n') + 1, 56);
    // The cases fail at successive stages: base64, two-line form, length of the key line,
    // algorithm. The "Xy" key has the full 42 bytes, so its length passes and only the algorithm
    // is left to object to.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the public key is not a minisign public-key file"},
        {"not base64!", "the public key is not valid base64"},
        {key_line, "the public key is not a minisign public-key file"},  // the bare key line, not the file form
        {base64(key_line + "\n"), "the public key is not a minisign public-key file"},
        {base64("untrusted comment: x\nAAAA\n"), "the public key line is malformed"},
        {base64("untrusted comment: x\n" + base64("Xy" + std::string(40, 'k')) + "\n"),
         "the public key has an unsupported algorithm"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_public_key(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    // CRLF line ends and surrounding blanks are fine.
    std::string crlf = pub_file;
    // Only the first line end becomes CRLF; the one after the key line stays a plain newline.
    crlf.insert(crlf.find('\n'), "\r");
    EXPECT_TRUE(parse_public_key(" " + base64(crlf) + "\n").ok());
}

TEST_F(UpdateMinisign, RefusesMalformedSignatures) {
    // Called for the artifact.minisig file it leaves behind; the returned base64 is not needed.
    test::sign_file(file(), *ours_);
    const std::string sig_file = test::read_file(file().string() + ".minisig");
    std::string wrong_algorithm = sig_file;
    const std::size_t line2 = sig_file.find('\n') + 1;
    // 2 algorithm bytes and 72 more make the regular 74 (8 for the key id, 64 for the signature),
    // so the line has the right length and only "EX" is wrong.
    const std::string sig_bytes = "EX" + std::string(72, 'a');
    wrong_algorithm.replace(line2, sig_file.find('\n', line2) - line2, base64(sig_bytes));
    // The third case cuts the file after its second line. It needs rfind, because "trusted
    // comment" also occurs inside "untrusted comment" on the first line, where find would stop.
    const std::pair<std::string, std::string> cases[] = {
        {"@@", "the signature is not valid base64"},
        {base64("untrusted comment: x\n"), "the signature is not a minisign signature file"},
        {base64(sig_file.substr(0, sig_file.rfind("trusted comment"))), "the signature is not a minisign signature file"},
        {base64(wrong_algorithm), "the signature has an unsupported algorithm"},
        {base64("untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n"), "the signature line is malformed"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = parse_signature(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

}  // namespace
}  // namespace pelmo::shell::updater
