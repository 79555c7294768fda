// JSON is read in time linear in its size, with every strictness rule kept: keys given twice,
// the nesting limit of requests, nothing after the value, a NUL byte included. The settings file
// and request lines through pelmo-host: a megabyte of small objects is answered at once and the
// host goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "services/config.hpp"
#include "services/updater.hpp"
#include "services/ytdlp.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/updater/manifest.hpp"
#include "support_host.hpp"
#include "test_support.hpp"
#include "utils/json_read.hpp"

namespace {

namespace json = pelmo::json;
namespace shell = pelmo::shell;
using nlohmann::ordered_json;
using pelmo::testing::TempDir;
using pelmo::testing::write_file;

// "[{},{},…,{}]" of about `bytes` bytes.
std::string empty_objects(std::size_t bytes) {
    std::string out = "[{}";
    while (out.size() + 4 < bytes) out += ",{}";
    return out + "]";
}

TEST(JsonLinear, KeysGivenTwiceKeepTheirMarkWhateverTheirValues) {
    const json::Value mark = json::Value::binary({});
    const struct {
        const char* text;
        json::Value strict;     // key given twice: the mark
        json::Value last_wins;  // key given twice: its last value
    } cases[] = {
        {R"({"a":1,"a":[{"b":2},[3]],"c":3})", {{"a", mark}, {"c", 3}}, {{"a", {{{"b", 2}}, {3}}}, {"c", 3}}},
        {R"({"a":{"k":1},"a":2,"a":{"k":{"a":4}},"b":{"a":5}})", {{"a", mark}, {"b", {{"a", 5}}}},
         {{"a", {{"k", {{"a", 4}}}}}, {"b", {{"a", 5}}}}},
        {R"([{"k":1,"k":{"x":[]}},{"k":2}])", {{{"k", mark}}, {{"k", 2}}}, {{{"k", {{"x", json::Value::array()}}}}, {{"k", 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto strict = json::parse_strict(c.text);
        ASSERT_TRUE(strict.ok()) << strict.error();
        EXPECT_EQ(*strict, c.strict);
        auto last = json::parse_linear(c.text, json::RepeatedKeys::last_wins);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->value, c.last_wins);
    }
}

TEST(JsonLinear, RequestsNestedPastTheLimitAreRefusedOnlyWhenValid) {
    const auto nested = [](std::size_t depth, const std::string& after) {
        return R"({"id":1,"cmd":"get_queue","args":{},"x":)" + std::string(depth, '[') + std::string(depth, ']') + after;
    };
    const std::string too_deep = "invalid request: nested more than 128 levels deep";
    const struct {
        std::string line;
        std::string error;  // "" reads
    } cases[] = {
        {nested(128, "}"), ""},
        {nested(129, "}"), too_deep},
        {nested(129, "} x"), "invalid request: not a JSON value"},
        {nested(100000, ",\"x\":1}"), too_deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        auto request = shell::parse_request(c.line);
        EXPECT_EQ(request.ok() ? "" : request.error(), c.error);
    }
}

// nlohmann's reader stops at a NUL as at the end of the text. A JSON text holds no raw NUL, so a
// NUL after the value, after white space or inside a string makes any text invalid, wherever it is
// read; an escaped one is a character like any other.
TEST(JsonNul, NoTextEndsAtANulWhereverItIsRead) {
    using Read = std::function<std::string(std::string_view)>;  // "" reads, else the error
    const auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
    const struct {
        const char* reader;
        const char* document;  // valid, "@" inside one of its strings
        Read read;
        std::string invalid;  // the reader's text for invalid JSON; "*" for any of its texts
    } readers[] = {
        {"settings file",
         R"({"download_dir":"/d@","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":false,)"
         R"("filename_template":"%(id)s","check_app_update_on_startup":true})",
         [&](std::string_view t) { return error_of(pelmo::services::config::parse_settings_file(t)); }, "invalid JSON"},
        {"request line", R"({"id":1,"cmd":"get_queue","args":{"x":"@"}})",
         [&](std::string_view t) { return error_of(shell::parse_request(t)); }, "invalid request: not a JSON value"},
        {"release answer", R"({"tag_name":"2025.09.09@","assets":[]})",
         [&](std::string_view t) { return error_of(pelmo::services::updater::parse_release(t)); }, "invalid JSON"},
        {"update manifest", R"({"version":"0.2.0","notes":"@","platforms":{}})",
         [&](std::string_view t) { return error_of(pelmo::shell::updater::parse_manifest(t)); },
         "invalid update manifest: invalid JSON"},
        {"link probe", R"({"id":"a","title":"T@"})",
         [&](std::string_view t) { return error_of(pelmo::services::ytdlp::read_probe_output(t, "https://x/a")); }, "*"},
    };
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::string in_string;  // put for "@"
        std::string after;      // put after the document
        bool valid;
    } variants[] = {
        {"as it is", "", "", true},
        {"an escaped NUL in a string", "\\u0000", "", true},
        {"white space after", "", " \n\t\r", true},
        {"a NUL and text after", "", "\0not json at all {{{"s, false},
        {"a NUL at the end", "", "\0"s, false},
        {"a NUL after white space", "", " \n\0"s, false},
        {"white space after a NUL", "", "\0\n"s, false},
        {"a NUL and a second value", "", "\0{}"s, false},
        {"a raw NUL in a string", "\0"s, "", false},
    };
    for (const auto& reader : readers) {
        for (const auto& v : variants) {
            SCOPED_TRACE(std::string(reader.reader) + ", " + v.name);
            std::string text = reader.document;
            text.replace(text.find('@'), 1, v.in_string);
            text += v.after;
            const std::string error = reader.read(text);
            if (v.valid) {
                EXPECT_EQ(error, "");
            } else if (reader.invalid == "*") {
                EXPECT_EQ(error.rfind("Cannot parse yt-dlp output: ", 0), 0u) << error;
            } else {
                EXPECT_EQ(error, reader.invalid);
            }
            EXPECT_EQ(json::parse_linear(text, json::RepeatedKeys::last_wins).has_value(), v.valid);
        }
    }
    // The probe's own text says where the reader went wrong; its other texts stay the reader's.
    EXPECT_EQ(pelmo::services::ytdlp::read_probe_output("{}\0x"s, "u").error(),
              "Cannot parse yt-dlp output: a NUL byte after the value; expected end of input");
}

// Valid settings followed by a NUL and other text load as the defaults, as other invalid text does.
TEST(JsonNul, SettingsFollowedByANulLoadAsTheDefaults) {
    using namespace std::string_literals;
    TempDir tmp;
    pelmo::testing::FakeApp app(tmp.path());
    write_file(tmp / "config.json",
               R"({"download_dir":"/d","default_format":"mp3","default_quality":"720p","auto_update_ytdlp":false,)"
               R"("filename_template":"%(id)s","check_app_update_on_startup":true})"
               "\0not json at all {{{"s);
    auto loaded = pelmo::services::config::load_settings(app);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->serialize(), pelmo::models::AppSettings::defaults().serialize());
}

// A linear read of a megabyte takes milliseconds (a few seconds in the sanitizer builds on a busy
// machine); one whose cost grows with the square of the objects took 35 s to minutes.
constexpr auto kPrompt = std::chrono::seconds(20);

pelmo::testing::HostSession start_host(const TempDir& tmp) {
    return pelmo::testing::HostSession({"--data-dir", tmp.path().string(), "--resource-dir", (tmp.path() / "res").string()});
}

TEST(JsonLinearHost, ASettingsFileOfSmallObjectsIsReadAtOnce) {
    TempDir tmp;
    ordered_json saved = {{"download_dir", "/d"},           {"default_format", "mp3"},
                          {"default_quality", "720p"},     {"auto_update_ytdlp", false},
                          {"filename_template", "%(id)s"}, {"check_app_update_on_startup", true}};
    const std::string head = saved.dump();
    const std::string file = head.substr(0, head.size() - 1) + ",\"pad\":" +
                             empty_objects(pelmo::services::config::kMaxFileSize - head.size() - 16) + "}";
    ASSERT_LE(file.size(), pelmo::services::config::kMaxFileSize);
    write_file(tmp.path() / "config.json", file);
    auto host = start_host(tmp);
    host.call("get_queue");  // started
    const int settings = host.send("get_settings");
    const int health = host.send("health_check");
    const auto answer = host.wait_raw(health, kPrompt);
    ASSERT_TRUE(answer) << "health_check behind get_settings was not answered within 20 s";
    const auto got = nlohmann::json::parse(host.wait_raw(settings));
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["value"], nlohmann::json(saved));
}

TEST(JsonLinearHost, ARequestLineOfSmallObjectsIsReadAtOnce) {
    TempDir tmp;
    auto host = start_host(tmp);
    host.call("get_queue");  // started
    const int padded = host.send("health_check", {{"pad", nlohmann::json::parse(empty_objects(1 << 20))}});
    const int health = host.send("health_check");
    const auto answer = host.wait_raw(health, kPrompt);
    ASSERT_TRUE(answer) << "health_check behind a padded request was not answered within 20 s";
    EXPECT_EQ(nlohmann::json::parse(host.wait_raw(padded))["ok"], true);
}

}  // namespace
