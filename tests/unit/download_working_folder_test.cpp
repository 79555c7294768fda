// Where yt-dlp works inside its private folder, and the finished file its record names: read from
// the private folder alone, as the run and a later clean-up of a leftover both read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_support.hpp"
#include "services/download_manager.hpp"
#include "services/download_working_folder.hpp"
#include "utils/paths.hpp"

namespace pelmo::testing {
namespace {

namespace dm = services::download_manager;

// Each part of a template can climb one folder when a site fills in ".." for its field: from the
// working folder of its depth, ".." in every folder place and any file name stays below the
// private folder's first folder, so nothing yt-dlp writes lands in the private folder itself.
TEST(DownloadWorkingFolder, EveryFieldClimbingStaysBelowTheChainsTop) {
    const fs::path root = "/p";
    for (std::size_t folders = 0; folders <= 8; ++folders) {
        std::string tmpl;
        fs::path climbed;
        for (std::size_t i = 0; i < folders; ++i) {
            tmpl += "%(id)s/";
            climbed /= "..";
        }
        tmpl += "%(title)s.%(ext)s";
        const std::size_t depth = dm::working_depth(tmpl);
        SCOPED_TRACE(tmpl);
        EXPECT_EQ(depth, folders + 2);
        const fs::path working = root / dm::working_folder_of(depth);
        const fs::path written = paths::normal(working / climbed / "...mp4");
        EXPECT_TRUE(paths::is_within(root / *dm::working_folder_of(depth).begin(), written)) << written;
        EXPECT_NE(written.parent_path(), root);
        // The record is reached from the working folder in the private folder itself.
        EXPECT_EQ(paths::normal(working / dm::record_from_working_folder(depth)), root / std::string(dm::kRecordName));
    }
}

class DownloadRecordedFile : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto made = dm::make_working_folder(fd, 3);
        ASSERT_TRUE(made) << made.error();
        ::close(*made);
    }
    void TearDown() override { ::close(fd); }
    fs::path private_path() const { return fs::canonical(folder.path()); }
    fs::path working() const { return private_path() / dm::working_folder_of(3); }
    void record(const std::string& lines) { write_file(folder.path() / std::string(dm::kRecordName), lines); }

    TempDir folder;
    int fd = -1;
};

TEST_F(DownloadRecordedFile, TheFileAndItsPlaceComeFromTheWorkingFolder) {
    const fs::path top = dm::working_folder_of(3).begin()->string();
    write_file(working() / "NA/clip.mp4", "m");
    write_file(working() / "clip.mp3", "m");
    write_file(working().parent_path() / "...mp4.mp3", "m");
    write_file(private_path() / top / "up.mp4", "m");
    fs::create_symlink("/etc/hostname", working() / "link.mp4");
    ASSERT_EQ(::mkfifo((working() / "fifo.mp4").c_str(), 0600), 0);
    fs::create_directories(working() / "dir.mp4");
    write_file(private_path().parent_path() / "outside.mp4", "theirs");
    fs::create_directory_symlink(private_path().parent_path(), working() / "out");
    struct Case {
        std::string record;
        std::optional<std::pair<fs::path, fs::path>> found;  // file in the private folder, place in home
        bool placed = true;
    };
    const std::string w = working().string();
    const auto quoted = [](const std::string& path) { return "\"" + path + "\"\n"; };
    const std::vector<Case> cases = {
        {quoted(w + "/NA/clip.mp4"), {{dm::working_folder_of(3) / "NA/clip.mp4", "NA/clip.mp4"}}},
        // A relative record is taken from the working folder; the last line that decodes counts.
        {quoted("clip.mp3"), {{dm::working_folder_of(3) / "clip.mp3", "clip.mp3"}}},
        {quoted(w + "/NA/clip.mp4") + "\"broken\n", {{dm::working_folder_of(3) / "NA/clip.mp4", "NA/clip.mp4"}}},
        // A ".." a site filled in: inside the private folder, above the working folder, no place.
        {quoted(w + "/../...mp4.mp3"), {{dm::working_folder_of(3).parent_path() / "...mp4.mp3", "../...mp4.mp3"}}, false},
        {quoted(w + "/../../up.mp4"), {{top / "up.mp4", "../../up.mp4"}}, false},
        // Never a file outside the private folder, the record, a link or a file reached through one,
        // a FIFO, a folder, a missing file.
        {quoted(w + "/../../../../outside.mp4"), std::nullopt},
        {quoted(private_path().string() + "/" + std::string(dm::kRecordName)), std::nullopt},
        {quoted(w + "/link.mp4"), std::nullopt},
        {quoted(w + "/out/outside.mp4"), std::nullopt},
        {quoted(w + "/fifo.mp4"), std::nullopt},
        {quoted(w + "/dir.mp4"), std::nullopt},
        {quoted(w + "/gone.mp4"), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        record(c.record);
        const auto found = dm::recorded_finished_file(fd, private_path());
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (!found) continue;
        EXPECT_EQ(found->file, c.found->first);
        EXPECT_EQ(found->place, c.found->second);
        EXPECT_EQ(found->unplaced.empty(), c.placed) << found->unplaced;
    }
}

// The chain is read from the private folder alone: a second chain, or a link in the top's place,
// is not of our making, and without a chain there is no finished file.
TEST_F(DownloadRecordedFile, OnlyOneChainOfOurMakingCounts) {
    write_file(working() / "clip.mp4", "m");
    record("\"" + (working() / "clip.mp4").string() + "\"\n");
    ASSERT_TRUE(dm::recorded_finished_file(fd, private_path()));
    EXPECT_EQ(dm::working_folder_in(fd), dm::working_folder_of(3));

    fs::create_directory(private_path() / ".qorva-pelmo-working-2");
    EXPECT_EQ(dm::working_folder_in(fd), std::nullopt);
    EXPECT_FALSE(dm::recorded_finished_file(fd, private_path()));
    fs::remove(private_path() / ".qorva-pelmo-working-2");

    const fs::path top = private_path() / *dm::working_folder_of(3).begin();
    fs::rename(top, private_path() / "aside");
    EXPECT_FALSE(dm::recorded_finished_file(fd, private_path()));
    fs::create_directory_symlink(private_path() / "aside", top);
    EXPECT_EQ(dm::working_folder_in(fd), std::nullopt);
    fs::remove(top);
    fs::rename(private_path() / "aside", top);

    // Names that only look like a top are not one.
    for (const char* name : {".qorva-pelmo-working-0", ".qorva-pelmo-working-03", ".qorva-pelmo-working-3x",
                             ".qorva-pelmo-working-99999999999999999999999", ".qorva-pelmo-working-"})
        fs::create_directory(private_path() / name);
    EXPECT_EQ(dm::working_folder_in(fd), dm::working_folder_of(3));
}

}  // namespace
}  // namespace pelmo::testing
