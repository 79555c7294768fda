// One request line as the page or pelmo-host sends it: read, checked against the grants, routed to
// the dispatcher (which decodes its arguments) or to the shell's operations, and answered exactly
// once with a valid line. Every command runs for real, so the decoded arguments reach the code that
// uses them; to keep a run fast and repeatable the programs are fake tools that answer at once and
// the network is a loopback port that refuses every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/app_state.hpp"
#include "app/logging.hpp"
#include "config/app_config.hpp"
#include "fuzz_support.hpp"
#include "services/tool_manager.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/shell_app.hpp"
#include "shell/shell_plugins.hpp"

namespace fs = std::filesystem;
using namespace pelmo;

namespace {

// The test key of the update seeds: check_app_update gets as far as the refused download.
constexpr const char* kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTY4MjU3ODg4NTZEMkExMApSV1FRS20yRmlGZUNGcTIzWjAxaUY3RVoxY0ZP"
    "UHJtL0dPZi8rZXBWS3BadFYzTUYwVG8vSFc5dwo=";

constexpr const char* kFakeYtdlp = R"(#!/bin/sh
# Stand-in yt-dlp: a version and one probe document (an input's queue starts empty: no downloads).
case "$1" in
  --version) echo 2023.03.04 ;;
  --dump-json) echo '{"id":"fz1","title":"Fuzz clip","duration":12.5,"channel":"pelmo","webpage_url":"https://example.invalid/watch?v=fz1"}' ;;
  *) exit 1 ;;
esac
)";
constexpr const char* kFakeFfmpeg = "#!/bin/sh\necho 'ffmpeg version 5.1 fake'\n";
constexpr const char* kFakeOpener = "#!/bin/sh\nexit 0\n";

void write_program(const fs::path& path, const char* script) {
    fs::create_directories(path.parent_path());
    fuzz::write_file(path, script);
    fs::permissions(path, fs::perms::owner_all);
}

// A port on the loopback interface that is bound but never listens: every connection is refused.
int refused_port() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fuzz::fail("cannot bind a loopback port");
        return static_cast<int>(ntohs(address.sin_port));  // the socket stays open for the process
    }();
    return port;
}

struct Fixture {
    fs::path root = fuzz::scratch_dir();
    std::unique_ptr<shell::ShellApp> app;
    shell::ShellOperations operations;
    models::ToolStatus tools;

    Fixture() {
        log::silence();
        // The default download folder and the opener come from here, not from the user's account.
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
        ::setenv("PATH", ((root / "bin").native() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
        write_program(root / "bin" / "xdg-open", kFakeOpener);
        write_program(root / "resources" / "bin" / "yt-dlp", kFakeYtdlp);
        write_program(root / "resources" / "bin" / "ffmpeg", kFakeFfmpeg);

        const std::string refused = "127.0.0.1:" + std::to_string(refused_port());
        shell::ShellOptions options;
        options.data_dir = root / "data";
        options.resource_dir = root / "resources";
        options.github_api = "http://" + refused;
        options.ffmpeg_archive = "http://" + refused + "/ffmpeg.zip";
        options.update_endpoint = "https://" + refused + "/latest.json";
        options.update_pubkey = kUpdatePubkey;
        options.update_install_path = root / "installed" / "pelmo";
        options.pick_folder = root / "picked";
        app = std::make_unique<shell::ShellApp>(std::move(options), [](std::string_view event, std::string payload) {
            fuzz::check_json_line(shell::event_json(event, payload));
        });

        auto boot = services::tool_manager::bootstrap_tools(*app);
        fuzz::check(boot && boot->yt_dlp_ready && boot->ffmpeg_ready, "the fake tools are ready",
                    boot ? boot->serialize() : boot.error());
        tools = std::move(*boot);

        const auto pick = app->options().pick_folder;
        operations = shell::register_plugins(shell::ShellServices{
                                                 .pick_folder = [pick](std::string, auto done) { done(pick); },
                                                 .subscriptions = std::make_shared<shell::EventSubscriptions>(),
                                             })
                         .operations();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One call's answers, from whichever thread gives them.
struct Answers {
    std::mutex mutex;
    std::condition_variable given;
    int count = 0;
};

constexpr auto kAnswerLimit = std::chrono::seconds(30);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    // Every input starts from an empty queue (so no download starts) and no settings file.
    f.app->manage(std::make_shared<app::AppState>(f.tools));
    std::error_code ec;
    fs::remove(f.root / "data" / "config.json", ec);

    const std::string_view line = fuzz::bytes_of(data, size);
    auto request = shell::parse_request(line);
    if (!request) {
        fuzz::check_json_line(shell::answer_json(json::Value(), app::Answer{false, request.error()}));
        return 0;
    }
    auto answers = std::make_shared<Answers>();
    const shell::CallSite site{config::kMainWindow.label, /*local_origin=*/true};
    shell::handle_call(*f.app, site, *request, f.operations, [answers, id = request->id](app::Answer answer) {
        const std::string out = shell::answer_json(id, answer);
        fuzz::check_json_line(out);
        if (answer.ok) fuzz::check(json::Value::accept(answer.text), "an answer's value is JSON", out);
        std::lock_guard lock(answers->mutex);
        ++answers->count;
        answers->given.notify_all();
    });
    {
        std::unique_lock lock(answers->mutex);
        if (!answers->given.wait_for(lock, kAnswerLimit, [&] { return answers->count > 0; }))
            fuzz::fail("every call is answered", line);
        fuzz::check(answers->count == 1, "a call is answered once", line);
    }
    return 0;
}
