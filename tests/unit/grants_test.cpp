// The grants gate: own commands pass freely, shell operations only when granted to the window
// "main" of our own page.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/grants.hpp"
#include "shell/grants_check.hpp"

namespace {

using pelmo::shell::CallSite;
using pelmo::shell::check_call;
using pelmo::shell::Verdict;

// The call site with both things the gate asks of a shell operation: the window label "main" and a
// page of our own. The tests below vary one of the two to see which verdicts depend on it.
const CallSite kMain{"main", true};

TEST(Grants, HoldsThe107OperationsOnce) {
    const auto& grants = pelmo::config::page_grants();
    // The set drops repeats, so equal sizes further down mean that no name is listed twice. The
    // exact count makes a name added to or taken from the list show up here.
    std::set<std::string_view> unique(grants.granted.begin(), grants.granted.end());
    EXPECT_EQ(grants.granted.size(), 107u);
    EXPECT_EQ(unique.size(), grants.granted.size());
    for (auto name : grants.granted) {
        SCOPED_TRACE(std::string(name));
        EXPECT_TRUE(name.starts_with("plugin:"));
        EXPECT_EQ(check_call(grants, name, kMain), Verdict::granted);
    }
}

TEST(Grants, PageOperationsAreGranted) {
    for (auto name : {"plugin:app|version", "plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten"})
        EXPECT_EQ(check_call(pelmo::config::page_grants(), name, kMain), Verdict::granted) << name;
}

TEST(Grants, RefusesWhatIsNotGranted) {
    // Besides operations left out of the list, these are near misses of granted names: a trailing
    // space, another case, a missing operation. Names are compared exactly, and a "plugin:" name
    // that is not granted must not fall through as an own command.
    for (auto name : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                      "plugin:updater|download_and_install", "plugin:window|close", "plugin:window|set_title",
                      "plugin:webview|create_webview", "plugin:fs|write_file", "plugin:fs|remove",
                      "plugin:opener|open_path", "plugin:shell|execute", "plugin:shell|kill", "plugin:app|version ",
                      "plugin:APP|version", "plugin:app", "plugin:", "plugin:|"}) {
        EXPECT_EQ(check_call(pelmo::config::page_grants(), name, kMain), Verdict::refused) << name;
    }
    EXPECT_EQ(pelmo::shell::not_allowed("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
    EXPECT_EQ(pelmo::shell::not_allowed("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(Grants, OwnCommandsNeedNoGrant) {
    // The last name belongs to no command. The gate sorts by the form of the name and leaves it to
    // the dispatcher to find out that nothing answers to it.
    for (auto name : {"health_check", "get_tool_status", "refresh_tool_status", "install_tool", "get_settings",
                      "save_settings", "analyze_video", "add_to_queue", "remove_from_queue", "get_queue",
                      "start_queue", "cancel_download", "open_file_location", "open_logs_folder", "check_app_update",
                      "install_app_update", "check_ytdlp_update", "update_ytdlp", "no_such_command"})
        EXPECT_EQ(check_call(pelmo::config::page_grants(), name, kMain), Verdict::own_command) << name;
}

TEST(Grants, OnlyOurOwnPageInTheMainWindow) {
    const auto& grants = pelmo::config::page_grants();
    // A foreign page is refused everything tried here, even in "main" and even an own command.
    const CallSite foreign{"main", false};
    EXPECT_EQ(check_call(grants, "plugin:app|version", foreign), Verdict::refused);
    EXPECT_EQ(check_call(grants, "get_queue", foreign), Verdict::refused);
    // In another window our own page loses the shell operations but keeps its own commands, so the
    // label matters for grants alone.
    EXPECT_EQ(check_call(grants, "plugin:app|version", CallSite{"other", true}), Verdict::refused);
    EXPECT_EQ(check_call(grants, "get_queue", CallSite{"other", true}), Verdict::own_command);
}

TEST(Grants, ScopesAsGiven) {
    const auto& grants = pelmo::config::page_grants();
    EXPECT_TRUE(grants.fs_scope_allow.empty());
    EXPECT_TRUE(grants.fs_scope_deny.empty());
    // The size is asserted because the indexes 0 and 3 below would otherwise read past the end of
    // a shorter list.
    ASSERT_EQ(grants.opener_scope_allow.size(), 4u);
    EXPECT_EQ(grants.opener_scope_allow[0].url, "mailto:*");
    EXPECT_EQ(grants.opener_scope_allow[3].url, "https://*");
    EXPECT_TRUE(grants.opener_scope_deny.empty());
}

TEST(Glob, StarMatchesAnyRun) {
    // The pattern has to cover the whole text, so "main" does not match "main2", and a star may
    // stand for nothing. In "aXbYbc" the stars of "a*b*c" can take "X" and "Yb"; "aXbYbd" fails
    // because no "c" ends it.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},        {"main", "main2", false},   {"main", "mai", false},
        {"*", "", true},               {"ma*", "main", true},      {"*in", "main", true},
        {"https://*", "https://a", true}, {"https://*", "http://a", false}, {"a*b*c", "aXbYbc", true},
        {"a*b*c", "aXbYbd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pelmo::shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
