// The shell operations both shells serve, behind the grants gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shell/shell_plugins.hpp"
#include "shell/shell_app.hpp"

namespace {

using namespace pelmo;

// The data folder lies under the system's temporary folder, at the same path for each Fixture.
shell::ShellOptions test_options() {
    shell::ShellOptions options;
    options.data_dir = std::filesystem::temp_directory_path() / "pelmo-plugins-test";
    return options;
}

// Members are initialised in the order they are declared, and that order matters: `plugins` takes
// `subscriptions`, and `served` comes from `plugins`. The picker keeps `this`, so a Fixture has to
// stay where it was built.
struct Fixture {
    // What the picker hands back; left empty, it acts as a dialog closed without a choice.
    std::optional<std::filesystem::path> folder;
    std::string picked_title;
    std::shared_ptr<shell::EventSubscriptions> subscriptions = std::make_shared<shell::EventSubscriptions>();
    shell::ShellApp app{test_options(), nullptr};
    shell::PluginRegistry plugins = shell::register_plugins(shell::ShellServices{
        .pick_folder = [this](std::string title, auto done) {
            // Records the title and calls `done` before returning, with no real dialog, so the
            // answer is there when call() looks for it.
            picked_title = std::move(title);
            done(folder);
        },
        .subscriptions = subscriptions,
    });
    shell::ShellOperations served = plugins.operations();

    // Runs one request through handle_call() and returns its answer. Nothing here waits, so the
    // callback has to run before handle_call() returns; otherwise the EXPECT fails and a failed
    // "no answer" goes back, which keeps the caller from reading an empty optional.
    app::Answer call(const std::string& cmd, const json::Value& args = json::Value::object(),
                     shell::CallSite site = {"main", true}) {
        std::optional<app::Answer> answer;
        shell::handle_call(app, site, shell::Request{1, cmd, args}, served, [&](app::Answer a) { answer = a; });
        EXPECT_TRUE(answer) << cmd;
        return answer.value_or(app::Answer{false, "no answer"});
    }
};

void expect_answer(const app::Answer& answer, bool ok, const std::string& text) {
    EXPECT_EQ(answer.ok, ok);
    EXPECT_EQ(answer.text, text);
}

// The comparison depends on order: a role added, removed or moved fails it.
TEST(ShellPlugins, RegisteredInOrder) {
    Fixture f;
    EXPECT_EQ(f.plugins.roles(), (std::vector<std::string>{"core", "dialog", "fs", "opener", "shell", "updater"}));
}

// Tells the two refusals apart: "not allowed by ACL" for a command without a grant, "not found"
// for one that passes the gate but has nothing to serve it. `updater` is a registered role, yet
// its `check` is refused, so registering a plugin grants nothing.
TEST(ShellPlugins, AnswersByName) {
    Fixture f;
    struct Case {
        const char* cmd;
        bool ok;
        const char* text;
    } cases[] = {
        {"plugin:app|version", true, "\"0.1.1\""},
        {"plugin:updater|check", false, "Command plugin:updater|check not allowed by ACL"},
        {"plugin:window|close", false, "Command plugin:window|close not allowed by ACL"},
        {"plugin:app|name", false, "Command plugin:app|name not found"},          // granted, not served
        {"plugin:fs|read_file", false, "Command plugin:fs|read_file not found"},
        {"no_such_command", false, "Command no_such_command not found"},
        {"health_check", true, "\"Backend đang hoạt động.\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        expect_answer(f.call(c.cmd), c.ok, c.text);
    }
}

// Just the flag in the call site differs from call()'s default; the label is still "main". Both
// commands succeed in AnswersByName, so the refusal here comes from that flag alone.
TEST(ShellPlugins, ForeignPageGetsNothing) {
    Fixture f;
    expect_answer(f.call("health_check", json::Value::object(), {"main", false}), false,
                  "Command health_check not allowed by ACL");
    expect_answer(f.call("plugin:app|version", json::Value::object(), {"main", false}), false,
                  "Command plugin:app|version not allowed by ACL");
}

TEST(ShellPlugins, FolderPickerAnswersPathOrNull) {
    Fixture f;
    const json::Value args = {{"options", {{"directory", true}, {"multiple", false}, {"title", "Chọn thư mục"}}}};
    // No folder chosen is a success with null, not an error.
    expect_answer(f.call("plugin:dialog|open", args), true, "null");
    EXPECT_EQ(f.picked_title, "Chọn thư mục");
    f.folder = "/home/user/Video \"x\"";
    // The answer is JSON text, so the quotes inside the path come back escaped: "x" turns into
    // \"x\".
    expect_answer(f.call("plugin:dialog|open", args), true, "\"/home/user/Video \\\"x\\\"\"");
}

TEST(ShellPlugins, ListenAndUnlisten) {
    Fixture f;
    // The handler number is answered as the event id, and unlisten takes it back as `eventId`. The
    // second call has no `target`, which is accepted.
    expect_answer(f.call("plugin:event|listen", {{"event", "queue-updated"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}),
                  true, "7");
    expect_answer(f.call("plugin:event|listen", {{"event", "queue-updated"}, {"handler", 8}}), true, "8");
    EXPECT_TRUE(f.subscriptions->has_listener("queue-updated"));
    EXPECT_FALSE(f.subscriptions->has_listener("download-progress"));
    expect_answer(f.call("plugin:event|unlisten", {{"event", "queue-updated"}, {"eventId", 7}}), true, "null");
    // Handler 8 still listens: removing 7 takes away one subscription, not the whole event.
    EXPECT_TRUE(f.subscriptions->has_listener("queue-updated"));
    expect_answer(f.call("plugin:event|unlisten", {{"event", "queue-updated"}, {"eventId", 8}}), true, "null");
    EXPECT_FALSE(f.subscriptions->has_listener("queue-updated"));
}

TEST(ShellPlugins, ListenNeedsItsArguments) {
    Fixture f;
    expect_answer(f.call("plugin:event|listen", {{"handler", 1}}), false,
                  "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing "
                  "required key event");
    // Here the key is present but holds text where a number is needed. Just the start of the
    // message is compared, which leaves the details after "invalid type" open.
    auto answer = f.call("plugin:event|listen", {{"event", "x"}, {"handler", "one"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("invalid args `handler` for command `plugin:event|listen`: invalid type"))
        << answer.text;
    // The event name was valid, so this shows that a refused listen leaves no subscription behind.
    EXPECT_FALSE(f.subscriptions->has_listener("x"));
}

}  // namespace
