// Which printed paths belong to a download: inside the folder its output template starts in, never in
// the application's data folder.
#include <glib.h>

#include "download_support.hpp"
#include "services/download_folder.hpp"

namespace pelmo::testing {
namespace {

using services::download_manager::DownloadFolder;

// "@" stands for the test's folder, "~" for the home folder; `claimed` is nothing when refused.
struct ClaimCase {
    std::string name;
    std::string download_dir;
    std::string filename_template;
    std::string printed;
    std::optional<std::string> claimed;
};

std::string at_base(std::string text, const fs::path& base) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) text.replace(at, 1, base.string());
    return text;
}

TEST(DownloadFolder, ClaimsOnlyWhatLiesInsideTheDownloadsFolderAndOutsideTheDataFolder) {
    TempDir base;
    const fs::path data = base / "home/.local/share/com.qorva.pelmo";
    fs::create_directories(data / "logs");
    fs::create_directories(base / "home/Documents");
    fs::create_directories(base / "out/NA");
    fs::create_directories(base / "music");
    // Links that the user made in the download folder: followed, they lead elsewhere.
    fs::create_directory_symlink(data, base / "out/to-data");
    fs::create_directory_symlink(base / "home/Documents", base / "out/to-documents");
    fs::create_directory_symlink(base / "out/NA", base / "out/to-na");
    const fs::path here = fs::current_path();
    const std::string plain = "%(title)s.%(ext)s";
    const std::vector<ClaimCase> cases = {
        {"a file of the folder", "@/out", plain, "@/out/a.mp3", "@/out/a.mp3"},
        {"a sub-folder of the template", "@/out", "%(uploader)s/" + plain, "@/out/NA/a.mp4", "@/out/NA/a.mp4"},
        {"made normal to be checked", "@/out/", plain, "@/out/NA/.././/a.mp4", "@/out/NA/.././/a.mp4"},
        {"the folder itself", "@/out", plain, "@/out", std::nullopt},
        {"the folder with a separator", "@/out", plain, "@/out/", std::nullopt},
        {"a folder that only begins like it", "@/out", plain, "@/out-x/a.mp3", std::nullopt},
        {"beside the folder", "@/out", plain, "@/beside.mp3", std::nullopt},
        {"a .. step leading out", "@/out", plain, "@/out/../beside.mp3", std::nullopt},
        {"a .. step past the root", "@/out", plain, "@/out/../../../../../../../../../../etc/passwd", std::nullopt},
        {"the data folder's log", "@/out", plain, "@/home/.local/share/com.qorva.pelmo/logs/app.log.2026-01-01", std::nullopt},
        {"~ outside the folder", "@/out", plain, "~/thesis.mp3", std::nullopt},
        {"relative to our working folder", "@/out", plain, "a.mp3", std::nullopt},
        {"an empty path", "@/out", plain, "", std::nullopt},
        // The home folder as the download folder holds the data folder: that stays out of reach.
        {"the home folder: a user's file", "@/home", plain, "@/home/Documents/a.mp3", "@/home/Documents/a.mp3"},
        {"the home folder: the settings", "@/home", plain, "@/home/.local/share/com.qorva.pelmo/config.json", std::nullopt},
        {"the home folder: the tools", "@/home", plain, "@/home/.local/share/com.qorva.pelmo/tools/tools.json", std::nullopt},
        {"the home folder: the data folder itself", "@/home", plain, "@/home/.local/share/com.qorva.pelmo", std::nullopt},
        {"the home folder: a .. step into the data folder", "@/home", plain,
         "@/home/Documents/../.local/share/com.qorva.pelmo/config.json", std::nullopt},
        {"the home folder: beside the data folder", "@/home", plain, "@/home/.local/share/com.qorva.pelmo.mp3",
         "@/home/.local/share/com.qorva.pelmo.mp3"},
        // Through a link, the folder that really holds the file decides.
        {"a link to the data folder", "@/out", plain, "@/out/to-data/config.json", std::nullopt},
        {"a link out of the folder", "@/out", plain, "@/out/to-documents/a.mp3", std::nullopt},
        {"a .. step after a link leaves the link's target", "@/out", plain, "@/out/to-documents/../a.mp3", std::nullopt},
        {"a .. step after a link that stays in the folder", "@/out", plain, "@/out/to-na/../a.mp3", "@/out/to-na/../a.mp3"},
        {"no file name", "@/out", plain, "@/out/NA/..", std::nullopt},
        // An absolute template starts in its own leading folder.
        {"an absolute template", "@/out", "@/music/%(uploader)s/" + plain, "@/music/NA/a.mp3", "@/music/NA/a.mp3"},
        {"an absolute template: the download folder", "@/out", "@/music/%(uploader)s/" + plain, "@/out/a.mp3", std::nullopt},
        {"an absolute template without fields", "", "@/music/a.mp3", "@/music/a.mp3", "@/music/a.mp3"},
        // Without a download folder yt-dlp writes into its working folder, ours.
        {"no download folder: a relative path", "", plain, "pelmo-clip.mp4", (here / "pelmo-clip.mp4").string()},
        {"no download folder: a .. step leading out", "", plain, "../pelmo-clip.mp4", std::nullopt},
        {"no download folder: elsewhere", "", plain, "@/out/a.mp3", std::nullopt},
        // yt-dlp expands "~" in the download folder as in the printed path.
        {"a download folder under ~", "~/pelmo-downloads", plain, "~/pelmo-downloads/a.mp4", "~/pelmo-downloads/a.mp4"},
        {"a download folder under ~: the home folder", "~/pelmo-downloads", plain, "~/a.mp4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadFolder folder(at_base(c.download_dir, base.path()), at_base(c.filename_template, base.path()), data);
        const auto claimed = folder.resolve(at_base(c.printed, base.path()));
        if (!c.claimed) {
            EXPECT_EQ(claimed, std::nullopt) << *claimed;
            continue;
        }
        std::string expected = at_base(*c.claimed, base.path());
        if (expected.starts_with("~")) expected = g_get_home_dir() + expected.substr(1);
        EXPECT_EQ(claimed, fs::path(expected));
    }
}

}  // namespace
}  // namespace pelmo::testing
