/*
 * Checks the application log from the text of one line to the clean-up of old files. The log tests
 * install the logger on a fresh temporary folder, log through the process-wide functions, then
 * read back the day's file, whose name is derived from the date that format_line prints. As
 * writing happens on another thread, they either poll the file or flush before reading. They
 * finish with log::silence while their folder still exists, because the logger is shared by the
 * whole process. The clean-up tests need no logger: they set modification times by hand and pass
 * in the current time.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/logging.hpp"
#include "app/start_up.hpp"
#include "test_support.hpp"

using namespace pelmo;
using namespace std::chrono;
using pelmo::testing::TempDir;
using pelmo::testing::read_file;
using pelmo::testing::write_file;

namespace {

// The first ten characters of a formatted line are its UTC date, so a line from 2026-03-09 gives
// "app.log.2026-03-09".
std::string today_file_name() {
    const auto line = log::format_line(system_clock::now(), " INFO", "");
    return "app.log." + line.substr(0, 10);
}

// The writer runs on its own thread: wait until `needle` shows up in the file.
std::string wait_for(const std::filesystem::path& file, const std::string& needle) {
    for (int i = 0; i < 200; ++i) {
        auto text = read_file(file);
        if (text.find(needle) != std::string::npos) return text;
        std::this_thread::sleep_for(milliseconds(10));
    }
    // After 200 tries, at least two seconds, the text is returned without the needle, so the
    // caller's own assertion fails and can print it.
    return read_file(file);
}

// Takes nanoseconds because the clean-up test tells files apart by a single one. A failed ASSERT
// here leaves only this helper; the calling test goes on.
void set_mtime(const std::filesystem::path& path, long long ns_since_epoch, bool follow = true) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns_since_epoch / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns_since_epoch % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(LogLine, Format) {
    const auto time = sys_days{year{2026} / 3 / 9} + hours{10} + minutes{11} + seconds{12} + microseconds{123456};
    // The level comes padded to five characters, hence two spaces before INFO.
    EXPECT_EQ(log::format_line(time, " INFO", "App starting"), "2026-03-09T10:11:12.123456Z  INFO App starting\n");
    EXPECT_EQ(log::format_line(sys_days{year{1999} / 12 / 31}, " WARN", "x"), "1999-12-31T00:00:00.000000Z  WARN x\n");
}

TEST(LogFile, FilterFromEnvironment) {
    const struct {
        const char* directive;
        bool info_written;
    } cases[] = {{nullptr, true}, {"warn", false}, {"qorva_pelmo_lib=warn", false}, {"no-such-level", true}};
    for (const auto& c : cases) {
        TempDir tmp;
        if (c.directive)
            ::setenv("SPDLOG_LEVEL", c.directive, 1);
        else
            ::unsetenv("SPDLOG_LEVEL");
        // The variable has to be in place before install for the case to take effect.
        log::install(tmp.path());
        log::debug("debug line");
        log::info("info line");
        log::warn("warn line");
        // The warning is logged last and passes every filter here, so once it shows up, a missing
        // info or debug line was filtered and is not merely late.
        const auto text = wait_for(tmp.path() / today_file_name(), "warn line");
        EXPECT_NE(text.find(" WARN warn line\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("info line") != std::string::npos, c.info_written) << (c.directive ? c.directive : "unset");
        EXPECT_EQ(text.find("debug line"), std::string::npos);
    }
    ::unsetenv("SPDLOG_LEVEL");
    log::silence();
}

// A crafted link or title cannot end its entry early or forge the next one: the entry stays one
// line and reads back with its control characters escaped; the line after it is untouched.
TEST(LogFile, ControlCharactersStayInsideTheirEntry) {
    TempDir tmp;
    log::install(tmp.path());
    // The explicit length of 70 keeps the bytes after the embedded NUL; without it the string
    // would end at "forged".
    const std::string link = std::string("https://x/v?id=a\r\n2026-01-01T00:00:00.000000Z ERROR forged\0nul\x1b[2Kgone", 70);
    log::warn("Download started: " + link + " format=mp4");
    log::info("next entry");
    const auto text = wait_for(tmp.path() / today_file_name(), "next entry");
    // One line feed per entry; an unescaped one from the link would make three.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.substr(first.find(" WARN ")),
              " WARN Download started: https://x/v?id=a\\r\\n2026-01-01T00:00:00.000000Z ERROR forged\\0nul\\u{1b}[2Kgone format=mp4");
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("Z  INFO next entry\n"), std::string::npos) << text;
    log::silence();
}

TEST(LogFile, AppendsToTheDayFile) {
    TempDir tmp;
    write_file(tmp.path() / today_file_name(), "earlier line\n");
    log::install(tmp.path());
    log::info("App starting");
    const auto text = wait_for(tmp.path() / today_file_name(), "App starting");
    // Searching backwards from position 0 can only match at the start, so this proves the earlier
    // content was kept in front.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("Z  INFO App starting\n"), std::string::npos);
    log::silence();
}

// What the end of the process relies on: once flush returns, every line logged before is in the file.
TEST(LogFile, FlushWritesWhatWasLogged) {
    TempDir tmp;
    log::install(tmp.path());
    for (int i = 0; i < 20000; ++i) log::info("line " + std::to_string(i));
    // The file is read straight after this without polling, so the last of the 20000 lines is
    // there only if flush really waited for the writer.
    log::flush(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    const std::string text = read_file(tmp.path() / today_file_name());
    EXPECT_NE(text.find(" INFO line 19999\n"), std::string::npos) << text.size();
    log::silence();
}

TEST(LogCleanup, DeletesOnlyOldRegularFiles) {
    TempDir tmp;
    const auto& dir = tmp.path();
    const auto now = system_clock::now();
    const long long now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const long long day = 86400LL * 1000000000LL;
    // The limit is strict: a file exactly seven days old stays, one a nanosecond older goes. The
    // same `now` is handed to the clean-up, which makes this edge exact.
    const long long cutoff = now_ns - 7 * day;

    write_file(dir / "notes.txt", "x");
    set_mtime(dir / "notes.txt", now_ns - 8 * day);
    write_file(dir / "app.log.recent", "x");
    set_mtime(dir / "app.log.recent", now_ns - 6 * day);
    write_file(dir / "at-cutoff", "x");
    set_mtime(dir / "at-cutoff", cutoff);
    write_file(dir / "just-older", "x");
    set_mtime(dir / "just-older", cutoff - 1);
    std::filesystem::create_directory(dir / "old-folder");
    set_mtime(dir / "old-folder", now_ns - 30 * day);
    std::filesystem::create_symlink(dir / "notes.txt", dir / "old-link");
    // Following the link would age notes.txt instead and leave the link itself new.
    set_mtime(dir / "old-link", now_ns - 30 * day, /*follow=*/false);

    app::delete_old_logs(dir, now);

    EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "just-older"));
    EXPECT_TRUE(std::filesystem::exists(dir / "app.log.recent"));
    EXPECT_TRUE(std::filesystem::exists(dir / "at-cutoff"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "old-folder"));
    // The link's target has been deleted by now, so exists() would be false; is_symlink looks at
    // the link itself.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "old-link"));
}

TEST(LogCleanup, AMissingFolderOrAFileInItsPlaceIsLeftAsItIs) {
    TempDir tmp;
    const auto now = system_clock::now();
    const long long old_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count() - 30LL * 86400 * 1000000000;
    write_file(tmp.path() / "not-a-folder", "x");
    // Thirty days old, so its age cannot be what spares it.
    set_mtime(tmp.path() / "not-a-folder", old_ns);

    app::delete_old_logs(tmp.path() / "absent", now);
    app::delete_old_logs(tmp.path() / "not-a-folder", now);

    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "absent"));
    EXPECT_EQ(read_file(tmp.path() / "not-a-folder"), "x");
}
