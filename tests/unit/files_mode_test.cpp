// File replacement and permission bits: the process's file-creation mask applies and is never
// changed, since other threads create files (the log, downloads, tools) at the same time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "test_support.hpp"
#include "utils/files.hpp"

namespace {
std::atomic<int> g_umask_calls{0};
}  // namespace

// Every umask call of this process passes here (the executable's definition comes first).
extern "C" mode_t umask(mode_t mask) {
    ++g_umask_calls;
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

using namespace pelmo;
using pelmo::testing::TempDir;
using pelmo::testing::read_file;
using pelmo::testing::write_file;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileModes, CreationsTakeTheMaskWhichNoOneChanges) {
    TempDir tmp;
    write_file(tmp / "kept", "old");
    ::chmod((tmp / "kept").c_str(), 0604);
    using files::ModeRule;
    const struct {
        const char* name;
        std::function<Status()> write;
        unsigned mode;
    } cases[] = {
        {"new", [&] { return files::write_atomic(tmp / "new", "x", files::Links::replace); }, 0640},
        {"kept", [&] { return files::write_atomic(tmp / "kept", "x", files::Links::follow); }, 0604},
        {"tool", [&] { return files::replace_file(tmp / "tool", "x", 0755, ModeRule::less_umask); }, 0750},
        {"exact", [&] { return files::replace_file(tmp / "exact", "x", 0755, ModeRule::exact); }, 0755},
    };
    const mode_t before = ::umask(027);
    g_umask_calls = 0;
    // Both ways of making the temporary file: unnamed, and named where unnamed files are refused.
    for (const bool named : {false, true}) {
        pelmo::testing::NamedTempFiles way(named);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (named ? ", named" : ", unnamed"));
            auto written = c.write();
            ASSERT_TRUE(written.ok()) << written.error();
            EXPECT_EQ(mode_of(tmp / c.name), c.mode);
            EXPECT_EQ(read_file(tmp / c.name), "x");
        }
    }
    EXPECT_EQ(g_umask_calls, 0);
    ::umask(before);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator()), 4);
}

}  // namespace
