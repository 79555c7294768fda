// JSON is read in time linear in its size, with every strictness rule kept: keys given twice,
// the nesting limit of requests. The settings file and request lines through pelmo-host: a
// megabyte of small objects is answered at once and the host goes on.
#include <gtest/gtest.h>

#include <chrono>

#include "services/config.hpp"
#include "shell/bridge_protocol.hpp"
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
