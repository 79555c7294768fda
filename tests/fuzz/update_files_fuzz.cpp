// The application update's inputs, each read from the same bytes: the manifest latest.json, a
// minisign public key and a minisign signature (both base64 of the whole file). What parses is
// verified against the test key; only the genuine signatures of the test data verify.
#include <vector>

#include "fuzz_support.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"

using namespace pelmo;
using namespace pelmo::shell::updater;

namespace {

// Made with `minisign -G` for this target; the data below signed with `minisign -S -t "pelmo 0.2.0"`
// (prehashed) and with `minisign -S -l -t "pelmo legacy"`.
constexpr const char* kTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTY4MjU3ODg4NTZEMkExMApSV1FRS20yRmlGZUNGcTIzWjAxaUY3RVoxY0ZP"
    "UHJtL0dPZi8rZXBWS3BadFYzTUYwVG8vSFc5dwo=";
constexpr const char* kTestSignatures[] = {
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRUUttMkZpRmVDRnQraE0yQjdjNHdKL1ZIV0tYd00y"
    "NXdrNEFZWnhncHRhMjhhTHZGUmdxOHc1ZDUvSldmYjU1RkJ0T3hoK2psY2FNalNESzF2cms1N0w3MTNRNU8yZFFZPQp0cnVzdGVkIGNvbW1lbnQ6IHBl"
    "bG1vIDAuMi4wCmtZU09ybC8zWm02Y3FrNURaY2RnSGVWR3VyRTB5SjlHeG9MWUVEcUhBZnR4UW9EZ1hHOGpSRzFRQjZiYzN2b0xhZVVzQTAyWHFiVFNv"
    "am41T04vVkJ3PT0K",
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUldRUUttMkZpRmVDRmg2ZERqUXhaMFdhT2tueitp"
    "cjZSZUw0cWlVcXlFeFlBYnMvanVrajVKRXVlL3lCNC9uTTFOQnFuTnpoT3orMENsWmhGR3g5c3E2WUZDQWI4SE93OHdJPQp0cnVzdGVkIGNvbW1l"
    "bnQ6IHBlbG1vIGxlZ2FjeQphVmh4RVNEbGMvZ3FNVUtWa2wzaWNWMWdqMTAxUDhEVCtNbldaY3hWUGcvTmRxRnNYL2pWd0lpaGI3TTFaK01Telc1"
    "Wk9jeVNscnB1T1hMcWFaL3NDUT09Cg==",
};
constexpr std::string_view kTestData = "pelmo fuzz";

struct Genuine {
    PublicKey key;
    std::vector<Signature> signatures;
};

const Genuine& genuine() {
    static const Genuine g = [] {
        Genuine made;
        auto key = parse_public_key(kTestKey);
        fuzz::check(key.ok(), "the test key parses");
        made.key = *key;
        for (const char* text : kTestSignatures) {
            auto signature = parse_signature(text);
            fuzz::check(signature && verify(made.key, *signature, kTestData), "a test signature verifies");
            made.signatures.push_back(*signature);
        }
        return made;
    }();
    return g;
}

bool same(const Signature& a, const Signature& b) {
    return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
           a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

bool genuine_signature(const Signature& signature) {
    for (const auto& known : genuine().signatures)
        if (same(signature, known)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Genuine& g = genuine();
    const std::string_view text = fuzz::bytes_of(data, size);

    if (auto manifest = parse_manifest(text)) {
        (void)parse_semver(manifest->version);
        for (const auto& [platform, artifact] : manifest->platforms)
            if (auto signature = parse_signature(artifact.signature)) (void)verify(g.key, *signature, artifact.url);
    } else {
        fuzz::check(manifest.error().starts_with("invalid update manifest: "), "a manifest failure names the manifest",
                    manifest.error());
    }

    if (auto key = parse_public_key(text)) {
        fuzz::check(key_id_text(key->key_id).size() == 16, "a key id reads as 16 hex digits");
        if (verify(*key, g.signatures.front(), kTestData)) fuzz::check(key->key == g.key.key, "only the test key verifies");
    }
    if (auto signature = parse_signature(text)) {
        if (verify(g.key, *signature, kTestData))
            fuzz::check(genuine_signature(*signature), "only a genuine signature verifies");
    }
    return 0;
}
