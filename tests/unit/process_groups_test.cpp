// Process groups of children: signalled only while their leader is unreaped (and once at its end),
// and a bounded run that answers once its child has ended, whoever else holds the outputs.
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "download_processes.hpp"
#include "utils/child_process.hpp"
#include "utils/leader.hpp"
#include "utils/process.hpp"

namespace pelmo::testing {
namespace {

using namespace std::chrono_literals;

// A shell that works in `dir` (so KillLeftovers and nothing_runs_in find what it left).
std::vector<std::string> in_folder(const TempDir& dir, const std::string& commands) {
    return {"/bin/sh", "-c", "cd '" + dir.path().string() + "' || exit 1; " + commands};
}

// Starts a sleep in a session of its own that holds both outputs, once it has left the group.
const std::string kHolder = "setsid sh -c 'touch left-$$; exec sleep 60' & until [ -e left-$! ]; do sleep 0.01; done; ";

// Records every group signal; `exact` picks the pidfd's group signal or the check by number.
class GroupSignals : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        process::use_exact_group_signals(GetParam());
        process::observe_group_signals([this](pid_t group) {
            std::lock_guard lock(mutex_);
            signalled_.push_back(group);
        });
    }
    void TearDown() override {
        process::observe_group_signals({});
        process::use_exact_group_signals(true);
    }

    std::size_t signals() {
        std::lock_guard lock(mutex_);
        return signalled_.size();
    }
    // Checked where the kernel signals through the pidfd; the check by number may find the leader
    // reaped already.
    bool exact() const { return GetParam(); }

    std::vector<std::string> shell(const std::string& commands) const { return in_folder(dir_, commands); }

    TempDir dir_;
    KillLeftovers leftovers_{dir_.path().string()};

private:
    std::mutex mutex_;
    std::vector<pid_t> signalled_;
};

INSTANTIATE_TEST_SUITE_P(Kernel, GroupSignals, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThroughPidfd" : "ByNumber"; });

// The leader prints, leaves a process of another session holding both outputs and exits. Two such
// runs at once: each is answered long before its time limit with all its leader wrote, and its
// group is signalled at most once, at the end.
TEST_P(GroupSignals, ARunEndsWithItsLeaderWhateverHoldsItsOutputs) {
    const auto argv = shell("head -c 100000 /dev/zero | tr '\\0' o; echo err >&2; " + kHolder + "exit 0");
    const auto run = [&] {
        std::string streamed;
        auto output = process::run_bounded(argv, {1 << 20, 1 << 10, 60s, [&](std::string_view bytes) { streamed += bytes; }});
        return std::make_pair(std::move(output), streamed);
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    for (auto* future : {&first, &second}) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(future->wait_for(60s), std::future_status::ready);
        const auto [output, streamed] = future->get();
        ASSERT_TRUE(output) << output.error();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(output->stopped, process::Output::Stopped::no);
        EXPECT_TRUE(output->success());
        EXPECT_EQ(output->out, std::string(100000, 'o'));
        EXPECT_EQ(output->err, "err\n");
        EXPECT_EQ(streamed, "err\n");
    }
    if (exact()) EXPECT_EQ(signals(), 2U);
    else EXPECT_LE(signals(), 2U);
    // The holders were there all along: they left the group, so nothing of ours reached them.
    EXPECT_EQ(processes_where([&](const ProcessInfo& p) {
                  return p.name == "sleep" && p.state != 'Z' && working_folder(p.pid) == dir_.path().string();
              }).size(), 2U);
}

// A waited-for child's number is never signalled again: not by a kill (as a time limit or a cancel
// would send), whatever it left running outside its group. One that ends before its start has
// returned is still known by its pidfd.
TEST_P(GroupSignals, AReapedLeadersNumberIsNotSignalled) {
    for (const auto& argv : {shell(kHolder + "exit 0"), std::vector<std::string>{"/bin/true"}}) {
        SCOPED_TRACE(argv.back());
        auto child = process::Child::spawn_piped(argv, process::Child::Group::own);
        ASSERT_TRUE(child) << child.error();
        EXPECT_GE(child->exit_fd(), 0);
        const std::size_t before = signals();
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->success());
        const std::size_t at_end = signals() - before;
        if (exact()) EXPECT_EQ(at_end, 1U);
        else EXPECT_LE(at_end, 1U);
        child->kill();
        child->ended();
        EXPECT_EQ(signals() - before, at_end);
    }
}

// Every start's pidfd and report socket are let go, whether the child ran, ended at once or could
// not be started.
TEST(GroupsAtTheEnd, NoDescriptorOutlivesItsRun) {
    TempDir dir;
    const auto refused = dir.path() / "not-executable";
    { std::ofstream(refused) << "#!/bin/sh\n"; }
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    // The first run also starts GLib's own worker, with descriptors that stay.
    auto before = open_descriptors();
    for (int i = 0; i <= 200; ++i) {
        SCOPED_TRACE(i);
        if (i == 1) before = open_descriptors();
        auto quick = process::run_bounded({"/bin/true"}, {1 << 10, 1 << 10, 60s});
        ASSERT_TRUE(quick && quick->success());
        EXPECT_FALSE(process::run_bounded({refused.string()}, {1 << 10, 1 << 10, 60s}));
        auto inherited = process::Child::spawn_piped({"/bin/sh", "-c", "exit 3"});
        ASSERT_TRUE(inherited) << inherited.error();
        auto status = inherited->wait();
        ASSERT_TRUE(status && status->code == 3);
        EXPECT_FALSE(process::Child::spawn_piped({refused.string()}, process::Child::Group::own));
    }
    // GLib's reaper lets go of its own descriptors for the last children in its time.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " open, " << before << " before";
}

// What the leader leaves in its group goes with it at its end, so the outputs end at once; through
// a wait as well, again and again (the reaper is quick).
TEST(GroupsAtTheEnd, ALeaderThatEndsTakesItsGroupWithIt) {
    TempDir dir;
    const KillLeftovers leftovers(dir.path().string());
    auto output = process::run_bounded(in_folder(dir, "echo out; sleep 60 & exit 0"), {1 << 20, 1 << 10, 60s});
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->out, "out\n");
    EXPECT_TRUE(nothing_runs_in(dir.path(), 10s));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto child = process::Child::spawn_piped(in_folder(dir, "sleep 60 & exit 0"), process::Child::Group::own);
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait());
        ASSERT_TRUE(nothing_runs_in(dir.path(), 10s));
    }
}

// Starts of children of their own group go on while the end comes, and the process ends right
// after it as the application does: a child whose start was under way is not left running.
TEST(GroupsAtTheEnd, AStartUnderWayWhenTheEndComesLeavesNothingRunning) {
    // Forked where the statement runs: the child's folder is the one this process checks.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const KillLeftovers leftovers(dir.path().string());
    EXPECT_EXIT(
        {
            std::atomic<int> started{0};
            for (int i = 0; i < 3; ++i)
                std::thread([&] {
                    for (;;) {
                        auto child = process::Child::spawn_piped(in_folder(dir, "exec sleep 60"), process::Child::Group::own);
                        if (!child) return;
                        ++started;
                        child->kill();
                        (void)child->wait();
                    }
                }).detach();
            if (!eventually([&] { return started >= 6; }, 30s)) std::_Exit(2);
            process::stop_own_groups(10s);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(nothing_runs_in(dir.path(), 10s));
}

}  // namespace
}  // namespace pelmo::testing
