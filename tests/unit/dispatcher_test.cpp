/*
 * Sends commands by name with JSON arguments through the dispatcher and checks whether the name is
 * known, what the answer says and how shared state changes. Answers arrive by callback, and call()
 * turns that into a return value by waiting on a future. The fixture gives each test its own data
 * folder and an AppState registered with the FakeApp before a command runs. The last test looks at
 * the lock behind such state directly, without the dispatcher.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "test_support.hpp"

using namespace pelmo;
using pelmo::testing::FakeApp;
using pelmo::testing::TempDir;

namespace {

struct Dispatch {
    bool handled;
    app::Answer answer;
};

Dispatch call(app::AppHandle& app, std::string_view name, const char* args = "{}") {
    std::promise<app::Answer> answered;
    auto future = answered.get_future();
    // The callback shares the promise because a promise cannot be copied, and because an answer
    // that comes after the 60 seconds still needs it when this function has returned. The future
    // is taken before the move, which leaves `answered` without state.
    auto promise = std::make_shared<std::promise<app::Answer>>(std::move(answered));
    const bool handled = app::command_dispatcher(app, name, json::Value::parse(args),
                                                 [promise](app::Answer a) { promise->set_value(std::move(a)); });
    if (!handled) return {false, {false, ""}};
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {true, {false, "no answer within 60 s"}};
    return {true, future.get()};
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::ToolStatus status;
        status.yt_dlp_version = "2023.03.04";
        app_.manage(std::make_shared<app::AppState>(status));
    }
    // Must stay above app_: members are built in order of declaration, and app_ takes its path
    // from this one.
    TempDir tmp_;
    FakeApp app_{tmp_.path()};
};

}  // namespace

TEST_F(DispatcherTest, NamesMatchExactly) {
    for (const char* name : {"Get_queue", "get_queue ", "get_queu", "", "health_check\n", "plugin:app|version"})
        EXPECT_FALSE(call(app_, name).handled) << name;
    // The name is repeated as it came, so its trailing space gives the two spaces in the message.
    EXPECT_EQ(app::command_not_found("get_queue "), "Command get_queue  not found");
    auto health = call(app_, "health_check");
    ASSERT_TRUE(health.handled);
    EXPECT_TRUE(health.answer.ok);
    EXPECT_EQ(health.answer.text, "\"Backend đang hoạt động.\"");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstBadKey) {
    // The first bad key ends the check: with a valid video and a quality but no format, the third
    // case names format. An empty string counts as given, so `{"download_dir":""}` fails at
    // default_format.
    const struct {
        const char* cmd;
        const char* args;
        const char* error;
    } cases[] = {
        {"add_to_queue", "{}",
         "invalid args `video` for command `add_to_queue`: command add_to_queue missing required key video"},
        {"add_to_queue", R"({"video":"x"})",
         "invalid args `video` for command `add_to_queue`: invalid type: string \"x\", expected struct VideoInfo"},
        {"add_to_queue", R"({"video":{"id":"a","title":"T","thumbnail":"","channel":"C","webpage_url":"u"},"quality":"best"})",
         "invalid args `format` for command `add_to_queue`: command add_to_queue missing required key format"},
        {"analyze_video", R"({"url":5})",
         "invalid args `url` for command `analyze_video`: invalid type: integer `5`, expected a string"},
        {"save_settings", R"({"settings":{"download_dir":""}})",
         "invalid args `settings` for command `save_settings`: missing field `default_format`"},
        {"install_tool", R"({"tool":null})",
         "invalid args `tool` for command `install_tool`: invalid type: null, expected a string"},
        {"open_file_location", "{}",
         "invalid args `path` for command `open_file_location`: command open_file_location missing required key path"},
    };
    for (const auto& c : cases) {
        auto result = call(app_, c.cmd, c.args);
        ASSERT_TRUE(result.handled) << c.cmd;
        EXPECT_FALSE(result.answer.ok) << c.cmd;
        EXPECT_EQ(result.answer.text, c.error);
    }
}

TEST_F(DispatcherTest, SettingsRoundTripIgnoresExtraKeys) {
    const char* args =
        R"({"note":1,"settings":{"download_dir":"/x","default_format":"m4a","default_quality":"480p","auto_update_ytdlp":true,"filename_template":"t","check_app_update_on_startup":false,"more":[1]}})";
    // The answer holds the six known fields alone: `note` beside the settings and `more` inside
    // them are dropped.
    const char* record =
        R"({"download_dir":"/x","default_format":"m4a","default_quality":"480p","auto_update_ytdlp":true,"filename_template":"t","check_app_update_on_startup":false})";
    auto saved = call(app_, "save_settings", args);
    ASSERT_TRUE(saved.answer.ok) << saved.answer.text;
    EXPECT_EQ(saved.answer.text, record);
    EXPECT_EQ(call(app_, "get_settings").answer.text, record);
}

TEST_F(DispatcherTest, ToolStatusAndCancel) {
    auto status = call(app_, "get_tool_status");
    ASSERT_TRUE(status.answer.ok);
    EXPECT_NE(status.answer.text.find(R"("yt_dlp_version":"2023.03.04")"), std::string::npos);

    auto state = app_.state();
    EXPECT_FALSE(state->cancel_flag->load());
    auto cancel = call(app_, "cancel_download");
    EXPECT_TRUE(cancel.answer.ok);
    EXPECT_EQ(cancel.answer.text, "null");
    EXPECT_TRUE(state->cancel_flag->load());

    state->tool_status.poison();
    auto poisoned = call(app_, "get_tool_status");
    EXPECT_FALSE(poisoned.answer.ok);
    EXPECT_EQ(poisoned.answer.text, "ToolStatus lock error: poisoned lock: another task failed inside");
}

TEST_F(DispatcherTest, RefreshKeepsStoredStatusWhenBootstrapFails) {
    FakeApp homeless{std::filesystem::path()};
    // homeless shares app_'s state but has no data folder, so the refresh fails while a version is
    // already stored; that version must still be there afterwards.
    homeless.manage(app_.state());
    auto refreshed = call(homeless, "refresh_tool_status");
    EXPECT_FALSE(refreshed.answer.ok);
    EXPECT_EQ(refreshed.answer.text, "Failed to resolve app data dir: no home directory found");
    EXPECT_NE(call(homeless, "get_tool_status").answer.text.find("2023.03.04"), std::string::npos);
}

TEST(GuardedLock, PoisonedByAnExceptionWhileHeld) {
    Guarded<int> guarded(1);
    try {
        auto lock = guarded.lock();
        **lock = 2;
        // The throw leaves the block while the lock is held, and unwinding destroys the lock. From
        // then on lock() answers an error, so the change to 2, made by a task that failed halfway,
        // is not handed out.
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    auto again = guarded.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kPoisonedLock);
}
