/*
 * Turns the manifest text into a Manifest or the first error met, taking the fields in a fixed
 * order. The helpers return bare error texts, and parse_manifest alone wraps them with invalid(),
 * so the prefix appears once in a message. Fields that are not asked for by name are not examined.
 */
#include "shell/updater/manifest.hpp"

#include "utils/json_read.hpp"

namespace pelmo::shell::updater {
namespace {

Error invalid(const std::string& why) { return make_error("invalid update manifest: " + why); }

// A field of `object`: nullptr when absent; a field given twice is the reader's error.
Result<const json::Value*> field(const json::Value& object, const std::string& key) {
    const auto it = object.find(key);
    // Absence is a success holding a null pointer, so callers test the Result first and the
    // pointer second. A non-null pointer leads into `object` and is valid only while that lives.
    if (it == object.end()) return static_cast<const json::Value*>(nullptr);
    if (json::repeated(*it)) return make_error(json::duplicate_field(key));
    return &*it;
}

// A required string field of `object`, or the reader's error text.
Result<std::string> required_text(const json::Value& object, const char* key) {
    auto value = field(object, key);
    if (!value) return make_error(value.error());
    // An explicit null counts as present: it passes this test and fails the next one as a wrong
    // type.
    if (!*value) return make_error(json::missing_field(key));
    if (!(*value)->is_string()) return make_error(json::invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
}

// An optional string field: absent and null are both none.
Result<std::optional<std::string>> optional_text(const json::Value& object, const char* key) {
    auto value = field(object, key);
    if (!value) return make_error(value.error());
    if (!*value || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) return make_error(json::invalid_type(**value, "a string"));
    return std::optional<std::string>((*value)->get<std::string>());
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return invalid(parsed.error());
    const json::Value& root = *parsed;
    if (!root.is_object()) return invalid(json::invalid_type(root, "an object"));

    Manifest manifest;
    auto version = required_text(root, "version");
    if (!version) return invalid(version.error());
    manifest.version = std::move(*version);
    auto notes = optional_text(root, "notes");
    if (!notes) return invalid(notes.error());
    manifest.notes = std::move(*notes);
    // Kept as plain text; whether it is a date is not checked.
    auto pub_date = optional_text(root, "pub_date");
    if (!pub_date) return invalid(pub_date.error());
    manifest.pub_date = std::move(*pub_date);

    auto platforms = field(root, "platforms");
    if (!platforms) return invalid(platforms.error());
    if (!*platforms) return invalid(json::missing_field("platforms"));
    // An empty map is accepted. The manifest then has no builds, and check() can still offer its
    // version without an artifact.
    if (!(*platforms)->is_object()) return invalid(json::invalid_type(**platforms, "a map"));
    // Entries for all platforms are validated, not just the one for this build, so a single bad
    // entry rejects the whole manifest.
    for (const auto& [key, entry] : (*platforms)->items()) {
        // A platform named twice would leave it open which build is meant.
        if (json::repeated(entry)) return invalid("platform " + key + " is given twice");
        if (!entry.is_object()) return invalid("platform " + key + ": " + json::invalid_type(entry, "an object"));
        auto url = required_text(entry, "url");
        // The platform goes between prefix and cause, as in "invalid update manifest: platform
        // linux-x86_64: ...".
        if (!url) return invalid("platform " + key + ": " + url.error());
        auto signature = required_text(entry, "signature");
        if (!signature) return invalid("platform " + key + ": " + signature.error());
        // emplace would silently keep the first of two equal keys, but repeated ones were refused
        // above. Both values are merely known to be strings here; download_and_install() checks
        // the address and the signature format.
        manifest.platforms.emplace(key, PlatformEntry{std::move(*url), std::move(*signature)});
    }
    return manifest;
}

}  // namespace pelmo::shell::updater
