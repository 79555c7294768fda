// Version order and manifest reading of the application updater.
#include <gtest/gtest.h>

#include "shell/updater/manifest.hpp"
#include "shell/updater/semver.hpp"

namespace pelmo::shell::updater {
namespace {

// Parses a version the test expects to be valid. A failure is recorded and a default SemVer
// returned, so the comparison that called it still runs.
SemVer v(const char* text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
    return parsed.ok() ? *parsed : SemVer{};
}

// The list covers the less obvious rules: more identifiers win when the earlier ones are equal
// (alpha before alpha.1), numeric identifiers sort below words (alpha.1 before alpha.beta), and
// numbers compare by value, so beta.2 comes before beta.11 and 0.2.0 before 0.10.0.
TEST(UpdateSemVer, OrdersByPrecedence) {
    // Each version is older than the next one.
    const char* ascending[] = {"0.1.0",       "0.1.1-alpha",      "0.1.1-alpha.1", "0.1.1-alpha.beta",
                               "0.1.1-beta",  "0.1.1-beta.2",     "0.1.1-beta.11", "0.1.1-rc.1",
                               "0.1.1",       "0.1.2",            "0.2.0",         "0.10.0",
                               "1.0.0",       "2.0.0",            "10.0.0"};
    // Compares neighbours in both directions, so an operator that is right only one way round is
    // caught. The bound i + 1 keeps the second index inside the array.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(UpdateSemVer, LeadingVAndBuildMetadataDoNotChangeTheVersion) {
    EXPECT_EQ(v("v0.2.0"), v("0.2.0"));
    EXPECT_EQ(v("0.2.0+build.7"), v("0.2.0"));
    // Build metadata is ignored by the comparison but kept in the text, whereas the leading v is
    // dropped from both.
    EXPECT_EQ(v("v1.2.3-rc.1+x").to_string(), "1.2.3-rc.1+x");
    EXPECT_EQ(v("v0.2.0").to_string(), "0.2.0");
}

// Beyond missing or extra parts, this covers leading zeros, empty identifiers, surrounding blanks
// and a capital V. The last entry has 20 digits and exceeds the largest 64-bit value, so it must
// be refused and not wrap around.
TEST(UpdateSemVer, RefusesMalformedVersions) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "V1.2.3", "1.2.x", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
        auto parsed = parse_semver(text);
        ASSERT_FALSE(parsed.ok()) << '"' << text << '"';
        // The error quotes the input unchanged, blanks included.
        EXPECT_EQ(parsed.error(), std::string("invalid semantic version \"") + text + "\"");
    }
}

// Unknown keys are skipped at the top level and inside a platform entry, even when repeated. The
// duplicates refused further down concern known fields and platform names.
TEST(UpdateManifest, ReadsAllFields) {
    // Keys that are no fields may repeat.
    auto m = parse_manifest(R"({"version":"v0.2.0","notes":"Sửa lỗi","pub_date":"2026-01-02T03:04:05Z","x":1,"x":{"y":1,"y":2},
        "platforms":{"linux-x86_64":{"url":"https://h/a","signature":"c2ln","size":1,"size":2},"darwin-aarch64":{"url":"u","signature":"s"}}})");
    ASSERT_TRUE(m.ok()) << m.error();
    // The manifest keeps the version as written, with its v; turning it into a SemVer is a
    // separate step.
    EXPECT_EQ(m->version, "v0.2.0");
    EXPECT_EQ(m->notes, "Sửa lỗi");
    EXPECT_EQ(m->pub_date, "2026-01-02T03:04:05Z");
    ASSERT_EQ(m->platforms.size(), 2u);
    EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://h/a");
    EXPECT_EQ(m->platforms.at("linux-x86_64").signature, "c2ln");
}

// notes is null and pub_date is absent, and both end up as an empty optional. platforms has to be
// present but may be empty.
TEST(UpdateManifest, OptionalFieldsMayBeAbsentOrNull) {
    auto m = parse_manifest(R"({"version":"0.2.0","notes":null,"platforms":{}})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_FALSE(m->notes);
    EXPECT_FALSE(m->pub_date);
    EXPECT_TRUE(m->platforms.empty());
}

// Type errors name what was found and what was expected. Errors inside a platform entry also name
// the platform, so the faulty entry can be found in a longer manifest.
TEST(UpdateManifest, RefusesMalformedManifests) {
    const std::pair<const char*, const char*> cases[] = {
        {R"([])", "invalid update manifest: invalid type: sequence, expected an object"},
        {R"({"platforms":{}})", "invalid update manifest: missing field `version`"},
        {R"({"version":2,"platforms":{}})", "invalid update manifest: invalid type: integer `2`, expected a string"},
        {R"({"version":"0.2.0"})", "invalid update manifest: missing field `platforms`"},
        {R"({"version":"0.2.0","platforms":[]})", "invalid update manifest: invalid type: sequence, expected a map"},
        {R"({"version":"0.2.0","notes":5,"platforms":{}})",
         "invalid update manifest: invalid type: integer `5`, expected a string"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
         "invalid update manifest: platform linux-x86_64: missing field `signature`"},
        {R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", "invalid update manifest: duplicate field `version`"},
        {R"({"version":"0.2.0","notes":"a","notes":"b","platforms":{}})", "invalid update manifest: duplicate field `notes`"},
        {R"({"version":"0.2.0","platforms":{},"platforms":{}})", "invalid update manifest: duplicate field `platforms`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","url":"v","signature":"s"}}})",
         "invalid update manifest: platform linux-x86_64: duplicate field `url`"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},"linux-x86_64":{"url":"v","signature":"s"}}})",
         "invalid update manifest: platform linux-x86_64 is given twice"},
    };
    for (const auto& [text, error] : cases) {
        auto m = parse_manifest(text);
        ASSERT_FALSE(m.ok()) << text;
        EXPECT_EQ(m.error(), error) << text;
    }
    // The text ends in the middle of the object. Only the prefix of the error is compared, because
    // the rest describes a syntax error whose wording is not fixed here.
    auto broken = parse_manifest("{\"version\":");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("invalid update manifest: ", 0), 0u) << broken.error();
}

}  // namespace
}  // namespace pelmo::shell::updater
