#pragma once
// Shared pieces of the download engine's tests: long-lived recording applications, fake yt-dlp
// scripts and a state whose tools are ready.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "models/app_settings.hpp"
#include "utils/spawn.hpp"
#include "test_support.hpp"

namespace pelmo::testing {

namespace fs = std::filesystem;

// Detached reader threads may still emit after a test ends, so handles live for the process.
inline FakeApp& make_app(const fs::path& data) {
    // Never destroyed, so the handles stay reachable to the leak checker too.
    static auto* all = new std::vector<FakeApp*>();
    static std::mutex guard;
    std::lock_guard lock(guard);
    all->push_back(new FakeApp(data, data / "resources"));
    return *all->back();
}

// A fake yt-dlp: a shell script that records its arguments (one a line) in args.txt beside it.
inline void write_fake_ytdlp(const fs::path& tools_dir, const std::string& body) {
    const fs::path script = tools_dir / "yt-dlp";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
}

// Shell functions for a fake yt-dlp that keeps to its paths as the real one does: it runs in home
// ("-P home:"), writes in the temporary folder ("-P temp:") and moves a finished file into home,
// unless a file of that name is there already ("Cannot move file …"), and appends the final path
// to the record ("--print-to-file after_move:%(filepath)j FILE") as a JSON string.
// `finish NAME [CONTENT]` does all of it for NAME (relative to home, a simple name), `record NAME`
// only the record (a file "already downloaded"); $temp, $home, $url and $private (the folder that
// holds the record, as the system names it) are set.
inline const std::string kPathsOfYtDlp = R"SH(home=.; temp=; rec=; url=
while [ $# -gt 0 ]; do
  case "$1" in
    -P) case "$2" in home:*) home="${2#home:}";; temp:*) temp="${2#temp:}";; esac; shift 2;;
    --print-to-file) rec="$3"; shift 3;;
    --) url="$2"; break;;
    *) shift;;
  esac
done
# Without a temporary path yt-dlp writes in home, its working folder when none is given.
[ -n "$temp" ] || temp="$home"
[ -z "$rec" ] || private="$(cd "$home/$(dirname "$rec")" && pwd -P)"
record() { [ -z "$rec" ] || printf '"%s/%s"\n' "$(cd "$home" && pwd -P)" "$1" >> "$home/$rec"; }
finish() {
  mkdir -p "$temp/$(dirname "$1")"; printf '%s' "${2:-media}" > "$temp/$1"
  if [ "$temp" = "$home" ]; then
    :
  elif [ -e "$home/$1" ]; then
    echo "WARNING: Cannot move file \"$temp/$1\" out of temporary directory since \"$home/$1\" already exists. " >&2
  else
    mkdir -p "$home/$(dirname "$1")"; mv "$temp/$1" "$home/$1"
  fi
  record "$1"
}
)SH";

// Fake yt-dlp and ffmpeg in the tools folder of `data`, found by the host's tool check; yt-dlp runs
// `body` for anything but its version.
inline fs::path fake_tools(const fs::path& data, const std::string& body) {
    const fs::path tools = data / "tools";
    fs::create_directories(tools);
    write_file(tools / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version 5.1'\n");
    ::chmod((tools / "ffmpeg").c_str(), 0755);
    write_fake_ytdlp(tools, "[ \"$1\" = --version ] && { echo 2025.01.15; exit 0; }\n" + body);
    return tools;
}

inline std::vector<std::string> recorded_args(const fs::path& tools_dir) {
    std::vector<std::string> lines;
    std::ifstream in(tools_dir / "args.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::shared_ptr<app::AppState> ready_state(const fs::path& tools_dir, bool yt_dlp = true, bool ffmpeg = true) {
    models::ToolStatus status;
    status.yt_dlp_ready = yt_dlp;
    status.ffmpeg_ready = ffmpeg;
    status.tools_dir = tools_dir.string();
    return std::make_shared<app::AppState>(std::move(status));
}

inline bool is_running(app::AppState& state) {
    auto running = state.queue_running->lock();
    return running && **running;
}

// yt-dlp's writes left unconfined while it lives, for fakes that write outside their private folder
// (their arguments or their pid beside themselves, or harm a test watches the engine undo).
class Unconfined {
public:
    Unconfined() { process::set_write_confinement_off(true); }
    ~Unconfined() { process::set_write_confinement_off(false); }
    Unconfined(const Unconfined&) = delete;
    Unconfined& operator=(const Unconfined&) = delete;
};

// The folders and the state of an in-process download test: the data folder, the tools folder, and
// the download folder beside them, where a download writes.
struct DownloadFolders {
    TempDir data;
    TempDir tools;
    TempDir downloads;
    fs::path out = downloads.path() / "out";
    FakeApp& app = make_app(data.path());
    std::shared_ptr<app::AppState> state = ready_state(tools.path());
};

inline void write_settings(const fs::path& data_dir, const fs::path& download_dir,
                           const std::string& filename_template = "%(title)s.%(ext)s") {
    models::AppSettings settings;
    settings.download_dir = download_dir.string();
    settings.filename_template = filename_template;
    write_file(data_dir / "config.json", settings.serialize(json::Style::pretty));
}

}  // namespace pelmo::testing
