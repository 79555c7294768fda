// The quit signals and the children: pelmo-host blocks SIGTERM, SIGINT and SIGHUP in every thread
// of its own (and a process may start with some ignored), yet a program it starts gets them as from
// a shell, so yt-dlp and ffmpeg still die of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "download_processes.hpp"
#include "utils/child_process.hpp"

namespace pelmo::testing {
namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// Ignores the quit signals in this process while it lives.
class Ignored {
public:
    Ignored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &ignore, &saved_[i]);
    }
    ~Ignored() {
        for (std::size_t i = 0; i < kQuitSignals.size(); ++i) ::sigaction(kQuitSignals[i], &saved_[i], nullptr);
    }
    Ignored(const Ignored&) = delete;
    Ignored& operator=(const Ignored&) = delete;

private:
    std::array<struct sigaction, kQuitSignals.size()> saved_{};
};

TEST(QuitSignals, AChildGetsThemUnblockedAndAtTheirDefault) {
    const Ignored ignored;
    std::string blocked, ignoring;
    // From a thread that blocks every signal, as GLib's own threads do.
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        auto child = process::Child::spawn_piped({"/bin/cat", "/proc/self/status"});
        ASSERT_TRUE(child) << child.error();
        auto out = child->take_stdout();
        ASSERT_TRUE(out);
        for (std::string line; out->read_line(line) == process::LineReader::Status::line;) {
            if (line.starts_with("SigBlk:")) blocked = line.substr(7);
            if (line.starts_with("SigIgn:")) ignoring = line.substr(7);
        }
        (void)child->wait();
    }).join();
    ASSERT_FALSE(blocked.empty());
    ASSERT_FALSE(ignoring.empty());
    const unsigned long long blocked_mask = std::strtoull(blocked.c_str(), nullptr, 16);
    const unsigned long long ignored_mask = std::strtoull(ignoring.c_str(), nullptr, 16);
    EXPECT_EQ(blocked_mask, 0u) << blocked;
    for (const int sig : kQuitSignals) EXPECT_EQ(ignored_mask & (1ull << (sig - 1)), 0u) << strsignal(sig);
}

// The end of the input and a quit signal at once, as when a session ends: one quit runs, and the
// process ends with status 0, whichever comes first.
TEST(QuitSignals, TheEndOfInputAndASignalAtOnceEndWithStatusZero) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        TempDir data;
        Host host(data.path(), data.path() / "resources");
        // Answering: past its start.
        ASSERT_EQ(host.call("get_queue")["ok"], true);
        std::optional<int> status;
        if (round % 2 == 0) {
            ::kill(host.pid(), SIGTERM);
            status = host.end_input(std::chrono::seconds(10));
        } else {
            status = host.end_input(std::chrono::milliseconds(0));
            if (!status) status = host.end_by(SIGTERM, std::chrono::seconds(10));
        }
        ASSERT_TRUE(status) << "pelmo-host still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

// A session that ends sends SIGTERM and SIGHUP together (and SIGCONT to a stopped process): signals
// that come together are one request to quit, not a quit and then a second signal that ends the
// process at once, the quit undone.
TEST(QuitSignals, SignalsThatComeTogetherRunOneQuit) {
    const std::array<std::pair<int, int>, 3> pairs = {{{SIGTERM, SIGHUP}, {SIGINT, SIGHUP}, {SIGTERM, SIGINT}}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::string(strsignal(first)) + " and " + strsignal(second));
        TempDir data;
        Host host(data.path(), data.path() / "resources");
        ASSERT_EQ(host.call("get_queue")["ok"], true);
        // Both pending when it goes on, as from a session's end.
        ::kill(host.pid(), SIGSTOP);
        ::kill(host.pid(), first);
        ::kill(host.pid(), second);
        const auto status = host.end_by(SIGCONT, std::chrono::seconds(10));
        ASSERT_TRUE(status) << "pelmo-host still runs";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

}  // namespace
}  // namespace pelmo::testing
