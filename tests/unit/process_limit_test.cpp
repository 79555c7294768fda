// Children at the limit of open files: a start refused for want of descriptors fails alone with
// the system's text, a wait needs no descriptor, and the limit the process raised is not what its
// children get. Each case changes the whole process, so it runs in a process of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include "test_support.hpp"
#include "utils/child_process.hpp"
#include "utils/descriptors.hpp"
#include "utils/files.hpp"
#include "utils/process.hpp"

namespace pelmo::testing {
namespace {

using namespace std::chrono_literals;

const process::Bounds kSmall{1024, 1024, 30s};

// The soft limit of open files set to `soft`; the hard one stays.
bool set_soft_limit(rlim_t soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(ProcessesAtTheLimit, AStartFailsAloneAndAWaitNeedsNoDescriptor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto running = process::Child::spawn_piped({"/bin/sh", "-c", "sleep 0.3; exit 3"}, process::Child::Group::own);
            if (!running) std::_Exit(3);
            HeldDescriptors held(128, 0);
            const std::string short_of = files::os_error(EMFILE);
            for (const auto group : {process::Child::Group::own, process::Child::Group::inherited}) {
                auto refused = process::Child::spawn_piped({"/bin/true"}, group);
                if (refused || refused.error() != short_of) std::_Exit(5);
            }
            auto bounded = process::run_bounded({"/bin/true"}, kSmall);
            if (bounded || bounded.error() != short_of) std::_Exit(6);
            // Never onto our standard output, which may be the protocol channel.
            auto detached = process::spawn_detached({"/bin/true"});
            if (detached || detached.error() != short_of) std::_Exit(7);
            auto status = running->wait();
            if (!status || !status->exited || status->code != 3) std::_Exit(8);

            // Four descriptors free are not enough either: a start needs room for its child too.
            held.release(4);
            auto still_short = process::run_bounded({"/bin/true"}, kSmall);
            if (still_short || still_short.error() != short_of) std::_Exit(9);

            held.release(128);
            auto again = process::run_bounded({"/bin/sh", "-c", "echo room"}, kSmall);
            if (!again || again->out != "room\n" || !again->success()) std::_Exit(10);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A download reads its child's outputs through readers taken after the start: with no
// descriptor left by then, they still read all of both, more than a pipe holds included.
TEST(ProcessesAtTheLimit, TakingTheOutputsNeedsNoDescriptor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto child = process::Child::spawn_piped(
                {"/bin/sh", "-c", "i=0; while [ $i -lt 4000 ]; do echo \"[download]  $i.0% of 1MiB\"; i=$((i+1)); done; echo done >&2"},
                process::Child::Group::own);
            if (!child) std::_Exit(2);
            const HeldDescriptors held(128, 0);
            auto out = child->take_stdout();
            auto err = child->take_stderr();
            if (!out || !err) std::_Exit(3);
            std::string line;
            int lines = 0;
            while (out->read_line(line, 30000) == process::LineReader::Status::line) ++lines;
            if (lines != 4000) std::_Exit(4);
            if (err->read_line(line, 30000) != process::LineReader::Status::line || line != "done\n") std::_Exit(5);
            auto status = child->wait();
            if (!status || !status->success()) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessesAtTheLimit, TheRaisedLimitIsNotTheChildren) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= 64) std::_Exit(2);
            if (!set_soft_limit(64)) std::_Exit(3);
            descriptors::raise_limit();
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != limit.rlim_max) std::_Exit(4);
            auto child = process::run_bounded({"/bin/sh", "-c", "ulimit -Sn"}, kSmall);
            if (!child || child->out != "64\n") std::_Exit(5);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelmo::testing
