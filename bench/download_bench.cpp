// Download engine figures: output lines handled per second, cancel latency with the real tools
// during a transfer and during a conversion, and the wall time of one queued download against bare
// yt-dlp on the same loopback file.
#include <gio/gio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/logging.hpp"
#include "commands/commands.hpp"
#include "download_processes.hpp"
#include "support_process.hpp"
#include "services/download_manager.hpp"
#include "services/download_private_folder.hpp"
#include "utils/spawn.hpp"
#include "utils/json_read.hpp"
#include "utils/process.hpp"

namespace {

using namespace pelmo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU time of this process alone (yt-dlp and ffmpeg are children and not counted).
double own_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds to milliseconds: 1 s and 500000 us give 1500.
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Lets the bench wait for the engine's events. emit may run on a worker thread while the bench
// thread sits in wait, so the counter and the last progress are touched only under mutex_. The
// bench reads the stage of a download from the number of "queue-updated" events since reset.
class BenchApp final : public app::AppHandle {
public:
    explicit BenchApp(fs::path data) : data_(std::move(data)) {}
    Result<fs::path> data_dir() const override { return data_; }
    Result<fs::path> resources_dir() const override { return data_; }
    void emit(std::string_view event, std::string payload) override {
        // Log events leave before the lock, so they neither contend for it nor wake the waiting
        // thread.
        if (event == "download-log") return;
        std::lock_guard lock(mutex_);
        if (event == "download-progress") last_progress_ = payload;
        if (event == "queue-updated") ++updates_;
        changed_.notify_all();
    }
    std::string package_version() const override { return "0"; }
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }

    // Blocks until done(updates, last progress) holds, with no time limit. The predicate runs with
    // mutex_ held, so it must not call back into this object. It is tested once before sleeping,
    // so an event that came earlier is not missed.
    template <typename Pred>
    void wait(Pred done) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done(updates_, last_progress_); });
    }
    // To be called after the item is added and before start_queue, so that the counts in the wait
    // predicates begin at the start of the download.
    void reset() {
        std::lock_guard lock(mutex_);
        updates_ = 0;
        last_progress_.clear();
    }

private:
    fs::path data_;
    app::ServiceEndpoints endpoints_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int updates_ = 0;
    std::string last_progress_;
};

// Takes events at almost no cost: emit adds up payload sizes and delivers nothing, so the line
// figure is that of process_output_line itself. The sum has no lock, as bench_lines calls from one
// thread.
class NullApp final : public app::AppHandle {
public:
    Result<fs::path> data_dir() const override { return fs::path("/"); }
    Result<fs::path> resources_dir() const override { return fs::path("/"); }
    void emit(std::string_view, std::string payload) override { bytes_ += payload.size(); }
    std::string package_version() const override { return "0"; }
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }
    std::size_t bytes_ = 0;

private:
    app::ServiceEndpoints endpoints_;
};

void bench_lines() {
    NullApp app;
    // Progress with and without known values, a postprocessor line, plain output and a warning, so
    // the rate is an average over differing lines.
    const std::vector<std::string> lines = {
        "DLPROG|  42.3%|  1.21MiB/s|00:07",
        "DLPROG|Unknown%|Unknown B/s|Unknown",
        "PP|Merger started[Merger] Merging formats into \"/tmp/clip.mp4\"",
        "[download] Destination: /tmp/clip.f0.mp4",
        "[info] clip: Downloading 1 format(s): 0+1",
        "WARNING: [generic] Falling back on generic information extractor",
    };
    // 200000 rounds of 6 lines are 1200000 calls.
    const std::size_t rounds = 200000;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i)
        for (const auto& line : lines)
            services::download_manager::process_output_line(line, "stdout", "0b8a5e0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", app);
    const double seconds = ms_since(start) / 1000;
    std::printf("process_output_line: %.0f lines/s (%zu lines, mixed)\n", rounds * lines.size() / seconds,
                rounds * lines.size());
}

// The folders of one run. tools and out lie under root, so removing root clears them all; that is
// left to the caller of make_setup.
struct Setup {
    fs::path root;
    fs::path tools;
    fs::path out;
};

Setup make_setup() {
    // mkdtemp writes the chosen name over the X's, so it needs a string of our own that it may
    // change.
    std::string pattern = (fs::temp_directory_path() / "pelmo-bench-XXXXXX").string();
    Setup s{::mkdtemp(pattern.data()), {}, {}};
    s.tools = s.root / "tools";
    s.out = s.root / "out";
    fs::create_directories(s.tools);
    fs::create_directories(s.out);
    // Links, so that a run can put another program in a tool's place without touching the
    // system's.
    fs::create_symlink("/usr/bin/yt-dlp", s.tools / "yt-dlp");
    fs::create_symlink("/usr/bin/ffmpeg", s.tools / "ffmpeg");
    models::AppSettings settings;
    settings.download_dir = s.out.string();
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // anything can read them.
    std::ofstream(s.root / "config.json") << settings.serialize(json::Style::pretty);
    return s;
}

// Declares the tools ready by hand in place of a check, so start_queue can be called at once.
// tools_dir must hold both links by then.
std::shared_ptr<app::AppState> ready_state(const Setup& s) {
    models::ToolStatus status;
    status.yt_dlp_ready = status.ffmpeg_ready = true;
    status.tools_dir = s.tools.string();
    return std::make_shared<app::AppState>(std::move(status));
}

// The address serves as the id too, so items with different addresses are different items.
void add(app::AppState& state, app::AppHandle& app, const std::string& url, const std::string& format) {
    models::VideoInfo v;
    v.id = url;
    v.title = "bench";
    v.webpage_url = url;
    (void)commands::add_to_queue(state, app, v, format, "best");
}

// Cancel latency while yt-dlp transfers (a throttled file) and while its ffmpeg converts (ffmpeg
// reading in real time, so the conversion lasts): from cancel_download until the item is stored
// canceled (yt-dlp killed and reaped), and until nothing of the download runs any more.
void bench_cancel(const pelmo::testing::MediaServer& server, int runs, bool converting) {
    std::vector<double> stored, stopped;
    for (int i = 0; i < runs; ++i) {
        auto setup = make_setup();
        if (converting) {
            // create_symlink fails on an existing name, so the usual link has to go first.
            fs::remove(setup.tools / "ffmpeg");
            fs::create_symlink(pelmo::testing::kRealtimeFfmpeg, setup.tools / "ffmpeg");
        }
        auto* app = new BenchApp(setup.root);  // detached readers may outlive the run
        auto state = ready_state(setup);
        // Gives each run an address of its own.
        const std::string run = "?run=" + std::to_string(i);
        // A conversion needs a quick transfer and a format other than the source's, hence the
        // plain path with mp3. For the transfer case the slow path keeps yt-dlp busy, and m4a
        // matches the source.
        add(*state, *app, converting ? server.url("long.m4a" + run) : server.url("slow/long.m4a" + run),
            converting ? "mp3" : "m4a");
        app->reset();
        (void)commands::start_queue(*app, *state);
        if (converting) {
            // First an ffmpeg that names the mp3 must appear, then it must have read 64 KiB of its
            // input, so that the cancel falls within the conversion and not in the start of the
            // program.
            const auto ffmpeg = pelmo::testing::wait_for_process((setup.out / "long.mp3").string(), "ffmpeg",
                                                                 std::chrono::seconds(60));
            if (ffmpeg) (void)pelmo::testing::wait_for_input_read(*ffmpeg, setup.out / "long.m4a", 64 * 1024,
                                                                  std::chrono::seconds(30));
        } else {
            app->wait([](int, const std::string& progress) {
                // A null percentage comes while the size is still unknown; the first real one
                // shows that the transfer is under way.
                return !progress.empty() && progress.find("\"percent\":null") == std::string::npos;
            });
        }
        const auto start = Clock::now();
        (void)commands::cancel_download(*state);
        // The worker stores the outcome only after yt-dlp has been killed and reaped.
        app->wait([](int updates, const std::string&) { return updates >= 2; });
        // The first update came from the start and the second from the stored outcome, so this
        // time ends with the second.
        stored.push_back(ms_since(start));
        while (!pelmo::testing::processes_naming(setup.out.string()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Counted from the same start as the stored time, not from its end. The out folder has a
        // unique name, so only this run's processes match; the 1 ms sleep and the scan of
        // processes limit how fine the figure is.
        stopped.push_back(ms_since(start));
        fs::remove_all(setup.root);
    }
    std::sort(stored.begin(), stored.end());
    std::sort(stopped.begin(), stopped.end());
    // After sorting, the element at size / 2 is the median: index 2 of 5 runs. With an even number
    // it is the upper of the middle two.
    std::printf("cancel latency during a %s, %d runs: item stored canceled median %.1f ms, max %.1f ms; "
                "nothing of it running median %.1f ms, max %.1f ms\n",
                converting ? "conversion" : "transfer", runs, stored[stored.size() / 2], stored.back(),
                stopped[stopped.size() / 2], stopped.back());
}

// Adds up over calls of queued_download_ms; bench_wall clears it for each file and divides by the
// number of runs.
double g_queued_cpu_ms = 0;

// Runs one item through the engine in this process and returns its wall time. Folders, state and
// the queue entry are made before the clock starts, and clearing up comes after it stops, so
// neither counts.
double queued_download_ms(const std::string& url, const std::string& format) {
    auto setup = make_setup();
    auto* app = new BenchApp(setup.root);
    auto state = ready_state(setup);
    add(*state, *app, url, format);
    app->reset();
    const auto start = Clock::now();
    const double cpu_start = own_cpu_ms();
    (void)commands::start_queue(*app, *state);
    app->wait([](int updates, const std::string&) { return updates >= 3; });  // started, stored, ended
    const double ms = ms_since(start);
    // Both readings cover the whole process, so the engine's worker threads are included.
    g_queued_cpu_ms += own_cpu_ms() - cpu_start;
    fs::remove_all(setup.root);
    return ms;
}

// The counterpart of queued_download_ms: yt-dlp is started directly with the arguments that the
// engine's own functions build for the same request. Planning and creating the folder stay outside
// the clock; starting the process, reading its output and removing the private folder are inside.
double bare_download_ms(const std::string& url, const std::string& format) {
    auto setup = make_setup();
    services::download_manager::DownloadRequest request{"t", url, format, "best", setup.out.string(), "%(title)s.%(ext)s",
                                                        setup.tools.string()};
    // As the engine runs it: in a private folder of the same kind.
    const auto plan = services::download_manager::plan_output(request.download_dir, request.filename_template);
    auto folder = services::download_manager::PrivateFolder::create(plan->home);
    // The program's path comes first, then the engine's arguments in their order.
    std::vector<std::string> argv{(setup.tools / "yt-dlp").string()};
    for (auto& arg : services::download_manager::download_arguments(request, *plan)) argv.push_back(arg);
    const auto start = Clock::now();
    if (auto started = process::start(argv, process::Outputs::piped, false, process::Placement{(*folder)->fd(), -1})) {
        // Communicate reads both pipes to their end and waits for the exit. Unread, a full pipe
        // would stop yt-dlp halfway. The text is thrown away.
        GBytes *out = nullptr, *err = nullptr;
        (void)g_subprocess_communicate(started->child.get(), nullptr, nullptr, &out, &err, nullptr);
        if (out) g_bytes_unref(out);
        if (err) g_bytes_unref(err);
    }
    (void)(*folder)->remove();
    const double ms = ms_since(start);
    fs::remove_all(setup.root);
    return ms;
}

void bench_wall(const pelmo::testing::MediaServer& server, int runs) {
    for (const auto& [path, format] : std::vector<std::pair<std::string, std::string>>{{"dash/clip.mpd", "mp4"}, {"tone.m4a", "m4a"}}) {
        std::vector<double> queued, bare;
        // Cleared for each file, so the average below belongs to that file. The bare run after it
        // is not recorded: it loads yt-dlp and its libraries into the file cache before the first
        // measured run.
        g_queued_cpu_ms = 0;
        (void)bare_download_ms(server.url(path + "?warm-up"), format);
        for (int i = 0; i < runs; ++i) {
            // Alternate which goes first, so neither gains from a warm cache more often.
            const std::string url = server.url(path + "?run=" + std::to_string(i));
            // Odd runs start with the queued download, even ones with the bare one: bare, queued,
            // then queued, bare, and so on.
            if (i % 2) queued.push_back(queued_download_ms(url, format));
            bare.push_back(bare_download_ms(url, format));
            if (!(i % 2)) queued.push_back(queued_download_ms(url, format));
        }
        std::sort(queued.begin(), queued.end());
        std::sort(bare.begin(), bare.end());
        const double q = queued[runs / 2], b = bare[runs / 2];
        // A ratio above 1 is the engine's cost over bare yt-dlp: 1100 ms against 1000 ms gives
        // 1.100.
        std::printf("wall time %s as %s, median of %d: queued %.0f ms, bare yt-dlp %.0f ms, ratio %.3f; "
                    "own CPU per queued download %.1f ms\n",
                    path.c_str(), format.c_str(), runs, q, b, q / b, g_queued_cpu_ms / runs);
    }
}


// The same download through pelmo-host: from writing start_queue to reading the worker's last
// "queue-updated". The host's bootstrap takes yt-dlp and ffmpeg from its resource folder.
class HostRun {
public:
    explicit HostRun(const Setup& s)
        : setup_(s), host_({PELMO_HOST_BINARY, "--data-dir", s.root.string(), "--resource-dir", (s.root / "res").string()}) {}

    // Without an answer, call returns null; looking up keys in it gives null again, which is not
    // true, so a silent host counts as not ready.
    bool ready() {
        auto status = call("get_tool_status", "{}");
        return status["value"]["yt_dlp_ready"] == true && status["value"]["ffmpeg_ready"] == true;
    }
    // Sends one command and returns the answer with its id. Lines before it, events included, are
    // read and dropped, so a caller that counts events must allow for those. args goes into the
    // line as it stands and must be valid JSON. The 120 s limit applies to each line, not to the
    // whole call.
    json::Value call(const std::string& cmd, const std::string& args) {
        const int id = ++id_;
        host_.write_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
        while (auto line = host_.read_line(std::chrono::seconds(120))) {
            // Exceptions are off: a line that is not JSON gives a discarded value, which is no
            // object and is passed over.
            auto value = json::Value::parse(*line, nullptr, false);
            if (value.is_object() && value.contains("id") && value["id"] == id) return value;
        }
        return json::Value();
    }
    double download_ms(const std::string& url, const std::string& format) {
        // Every run writes under the same title, so the file of the run before has to go first.
        for (const auto& entry : fs::directory_iterator(setup_.out)) fs::remove_all(entry.path());
        json::Value video = {{"id", url}, {"title", "bench"}, {"thumbnail", ""}, {"duration", nullptr},
                             {"channel", ""}, {"webpage_url", url}};
        call("add_to_queue", json::Value{{"video", video}, {"format", format}, {"quality", "best"}}.dump());
        const auto start = Clock::now();
        call("start_queue", "{}");
        // call has dropped that event while looking for the answer, so it is counted here by hand
        // and two more are awaited.
        int updates = 1;  // the one start_queue sent before answering
        while (updates < 3) {
            auto line = host_.read_line(std::chrono::seconds(120));
            if (!line) break;
            // Searched as text, without parsing each line; this relies on the host writing no
            // space after the colon.
            if (line->find("\"event\":\"queue-updated\"") != std::string::npos) ++updates;
        }
        return ms_since(start);
    }

private:
    Setup setup_;
    pelmo::testing::Child host_;
    int id_ = 0;
};

void bench_host(const pelmo::testing::MediaServer& server, int runs) {
    auto setup = make_setup();
    fs::create_directories(setup.root / "res" / "bin");
    // Real copies in the layout that the host's bootstrap expects, made before the host starts
    // below.
    for (const char* tool : {"yt-dlp", "ffmpeg"}) fs::copy_file(fs::path("/usr/bin") / tool, setup.root / "res" / "bin" / tool);
    HostRun host(setup);
    if (!host.ready()) {
        std::printf("through pelmo-host: skipped, the host reports the tools not ready\n");
        return;
    }
    for (const auto& [path, format] : std::vector<std::pair<std::string, std::string>>{{"dash/clip.mpd", "mp4"}, {"tone.m4a", "m4a"}}) {
        std::vector<double> hosted, bare;
        for (int i = 0; i < runs; ++i) {
            // Both sides of a run use the same address; only the way to yt-dlp differs.
            const std::string url = server.url(path + "?host-run=" + std::to_string(i));
            // Alternates as in bench_wall. One host serves all the runs, so its start is in none
            // of the times.
            if (i % 2) hosted.push_back(host.download_ms(url, format));
            bare.push_back(bare_download_ms(url, format));
            if (!(i % 2)) hosted.push_back(host.download_ms(url, format));
        }
        std::sort(hosted.begin(), hosted.end());
        std::sort(bare.begin(), bare.end());
        const double h = hosted[runs / 2], b = bare[runs / 2];
        std::printf("through pelmo-host %s as %s, median of %d: %.0f ms, bare yt-dlp %.0f ms, ratio %.3f\n", path.c_str(),
                    format.c_str(), runs, h, b, h / b);
    }
    fs::remove_all(setup.root);
}

}  // namespace

int main(int argc, char** argv) {
    // Keeps the engine's log lines from mixing with the figures.
    pelmo::log::silence();
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    // Needs no server, so it comes before the one that all the later figures depend on.
    bench_lines();
    pelmo::testing::MediaServer server;
    if (!server.ready()) {
        std::fprintf(stderr, "media server did not start\n");
        return 1;
    }
    bench_cancel(server, runs, false);
    bench_cancel(server, runs, true);
    bench_wall(server, runs);
    bench_host(server, runs);
    return 0;
}
