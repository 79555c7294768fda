/*
 * Checks loading and saving of config.json against real files in temporary folders. The
 * ConfigStore tests call the config service in this process, with a FakeApp that names the data
 * folder. The ConfigStoreHost tests send commands to a separate pelmo-host process, so that a
 * stuck or oversized read shows as a missing answer or as memory use. The expected record exists
 * twice, as JSON text in kSix and as the value from custom(), and the two must be changed
 * together.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "download_processes.hpp"
#include "services/config.hpp"
#include "test_support.hpp"

using namespace pelmo;
using pelmo::testing::FakeApp;
using pelmo::testing::TempDir;
using pelmo::testing::read_file;
using pelmo::testing::write_file;

namespace {
// The six fields without the enclosing braces, so that a case can append keys or trailing text.
// With `{` in front and `, "extra": 1}` behind, it is a full record plus one unknown key.
const char* kSix =
    R"("download_dir": "/d", "default_format": "mp3", "default_quality": "720p", "auto_update_ytdlp": false, "filename_template": "%(id)s.%(ext)s", "check_app_update_on_startup": true)";

// The same values as kSix. The five after download_dir each differ from the defaults, so a
// comparison tells a file that was read from one that was given up for the defaults.
models::AppSettings custom() {
    models::AppSettings s;
    s.download_dir = "/d";
    s.default_format = "mp3";
    s.default_quality = "720p";
    s.auto_update_ytdlp = false;
    s.filename_template = "%(id)s.%(ext)s";
    s.check_app_update_on_startup = true;
    return s;
}
}  // namespace

// Neither `data` nor `nested` exists beforehand: the load itself makes the folders and writes the
// file. The text is pinned byte for byte, with two-space indents, this field order and no line
// feed at the end.
TEST(ConfigStore, FirstLoadWritesDefaultsInPrettyForm) {
    TempDir tmp;
    FakeApp app(tmp.path() / "data" / "nested");
    auto loaded = services::config::load_settings(app);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, models::AppSettings::defaults());
    const auto text = read_file(tmp.path() / "data" / "nested" / "config.json");
    EXPECT_EQ(text, "{\n  \"download_dir\": " + json::quote(loaded->download_dir) +
                        ",\n  \"default_format\": \"mp4\",\n  \"default_quality\": \"best\",\n"
                        "  \"auto_update_ytdlp\": true,\n  \"filename_template\": \"%(title)s.%(ext)s\",\n"
                        "  \"check_app_update_on_startup\": false\n}");
}

// Content that is no settings record is not an error: the load succeeds with the defaults. A
// record may be an object with its keys in any order, or an array of exactly six values taken by
// position. White space after it is accepted; other trailing text or a byte order mark in front is
// not. The string "false" is not taken for a boolean.
TEST(ConfigStore, FileRulesTable) {
    const struct {
        std::string content;
        bool custom_values;  // else the defaults are answered
    } cases[] = {
        {"{}", false},
        {"", false},
        {R"({"download_dir": "/d"})", false},
        {std::string("{") + kSix + R"(, "other": {"nested": [1, {"a": null}]}})", true},
        {R"({"check_app_update_on_startup": true, "filename_template": "%(id)s.%(ext)s", "auto_update_ytdlp": false, "default_quality": "720p", "default_format": "mp3", "download_dir": "/d"})", true},
        {R"(["/d", "mp3", "720p", false, "%(id)s.%(ext)s", true])", true},
        {R"(["/d", "mp3", "720p", false, "%(id)s.%(ext)s"])", false},
        {R"(["/d", "mp3", "720p", false, "%(id)s.%(ext)s", true, 1])", false},
        {std::string("{") + kSix + R"(, "default_format": "mp4"})", false},
        // Only a field given twice fails; any other key repeated is skipped with its values.
        {std::string("{") + kSix + R"(, "extra": 1, "extra": 2})", true},
        {std::string("{") + kSix + R"(, "extra": {"a": 1, "a": 2}})", true},
        {std::string("{") + kSix + R"(, "extra": [{"download_dir": 1, "download_dir": 2}]})", true},
        {R"({"download_dir": "/d", "default_format": "mp3", "default_quality": "720p", "auto_update_ytdlp": "false", "filename_template": "x", "check_app_update_on_startup": true})", false},
        {std::string("{") + kSix + "}\n \t\r\n", true},
        {std::string("{") + kSix + "}x", false},
        {std::string("\xEF\xBB\xBF{") + kSix + "}", false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeApp app(tmp.path());
        write_file(tmp.path() / "config.json", c.content);
        auto loaded = services::config::load_settings(app);
        ASSERT_TRUE(loaded) << c.content;
        EXPECT_EQ(*loaded, c.custom_values ? custom() : models::AppSettings::defaults()) << c.content;
        // A load that wrote the defaults over a file it could not use would destroy the user's
        // text for as little as one stray `x` after the closing brace.
        EXPECT_EQ(read_file(tmp.path() / "config.json"), c.content) << "file must stay unchanged";
    }
}

// Here the load fails instead of falling back to the defaults. The first file is well-formed JSON
// but for the bytes 0xFF and 0xFE, which occur nowhere in UTF-8; the second cannot be read as a
// file at all.
TEST(ConfigStore, UnreadableFileIsAnError) {
    TempDir tmp;
    FakeApp app(tmp.path());
    write_file(tmp.path() / "config.json", "{\"download_dir\": \"\xff\xfe\"}");
    auto bad = services::config::load_settings(app);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("Cannot read config file: ", 0), 0u) << bad.error();

    TempDir folder;
    FakeApp app2(folder.path());
    std::filesystem::create_directory(folder.path() / "config.json");
    auto dir = services::config::load_settings(app2);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().rfind("Cannot read config file: ", 0), 0u) << dir.error();
}

TEST(ConfigStore, SaveThenLoadRoundTrips) {
    TempDir tmp;
    FakeApp app(tmp.path() / "new");
    auto settings = custom();
    settings.download_dir = "";
    ASSERT_TRUE(services::config::save_settings(app, settings));
    auto loaded = services::config::load_settings(app);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, settings);
    // Nothing but config.json is left in the folder.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path() / "new")) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(ConfigStore, FailuresKeepThePreviousFile) {
    TempDir tmp;
    FakeApp app(tmp.path());
    ASSERT_TRUE(services::config::save_settings(app, custom()));
    const auto before = read_file(tmp.path() / "config.json");
    // Root is not bound by permission bits, so mode 0444 would not stop the save and the step is
    // left out. For other users, a rename over the file would ask only for a writable folder and
    // replace the read-only file; the save must refuse all the same.
    if (::geteuid() != 0) {
        ::chmod((tmp.path() / "config.json").c_str(), 0444);
        auto failed = services::config::save_settings(app, models::AppSettings::defaults());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().rfind("Cannot write config: ", 0), 0u);
        EXPECT_EQ(read_file(tmp.path() / "config.json"), before);
    }
    // A folder in the file's place: reported, and the folder stays.
    TempDir in_the_way;
    FakeApp app3(in_the_way.path());
    std::filesystem::create_directory(in_the_way.path() / "config.json");
    auto on_folder = services::config::save_settings(app3, custom());
    ASSERT_FALSE(on_folder);
    EXPECT_EQ(on_folder.error().rfind("Cannot write config: ", 0), 0u) << on_folder.error();
    EXPECT_TRUE(std::filesystem::is_directory(in_the_way.path() / "config.json"));
    // A data folder that cannot be a folder.
    TempDir blocked;
    // `file` is a regular file, so no folder can be made below it. Unlike the mode check above,
    // this holds for root too.
    write_file(blocked.path() / "file", "x");
    FakeApp app2(blocked.path() / "file" / "data");
    auto no_dir = services::config::save_settings(app2, custom());
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().rfind("Cannot create config dir: ", 0), 0u) << no_dir.error();
    auto no_load = services::config::load_settings(app2);
    ASSERT_FALSE(no_load);
    EXPECT_EQ(no_load.error().rfind("Cannot create config dir: ", 0), 0u) << no_load.error();
}

TEST(ConfigStore, UnresolvableDataFolder) {
    FakeApp app{std::filesystem::path()};
    auto loaded = services::config::load_settings(app);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to resolve app data dir: no home directory found");
    EXPECT_EQ(services::config::save_settings(app, custom()).error(), "Failed to resolve app data dir: no home directory found");
}

namespace {

int entries_in(const std::filesystem::path& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
    return n;
}

// A reader blocked on the FIFO meets a writer that leaves at once, and reads the end of the file.
void release_fifo_reader(const std::filesystem::path& fifo) {
    // With O_NONBLOCK the open fails at once when no reader has the FIFO open; without it this
    // call would wait for one and the test could hang here.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The new content must land at the end of the link: a rename over config.json itself would turn
// the link into a regular file and leave the target as it was.
TEST(ConfigStore, LinkedFileIsReplacedInItsOwnFolderAndTheLinkStays) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // (link in the temp folder, its target)
        bool target_exists;
    } cases[] = {
        {"absolute link", {{"data/config.json", "{tmp}/dotfiles/pelmo.json"}}, true},
        {"relative link", {{"data/config.json", "../dotfiles/pelmo.json"}}, true},
        {"chain of links", {{"data/config.json", "../dotfiles/link.json"}, {"dotfiles/link.json", "pelmo.json"}}, true},
        {"dangling link", {{"data/config.json", "../dotfiles/pelmo.json"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        FakeApp app(tmp.path() / "data");
        fs::create_directories(tmp.path() / "data");
        fs::create_directories(tmp.path() / "dotfiles");
        const auto target = tmp.path() / "dotfiles" / "pelmo.json";
        if (c.target_exists) {
            write_file(target, std::string("{") + kSix + "}");
            ::chmod(target.c_str(), 0600);
        }
        for (const auto& [link, to] : c.links) {
            std::string dest = to;
            // `{tmp}` stands for a folder known only at run time. With the folder /tmp/t,
            // `{tmp}/dotfiles/pelmo.json` loses its first 5 characters and becomes
            // /tmp/t/dotfiles/pelmo.json. Relative targets stay as written and resolve from the
            // folder of the link.
            if (dest.rfind("{tmp}", 0) == 0) dest = tmp.path().string() + dest.substr(5);
            fs::create_symlink(dest, tmp.path() / link);
        }
        // A dangling link is a missing file: the first load writes the defaults where it points.
        auto first = services::config::load_settings(app);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, c.target_exists ? custom() : models::AppSettings::defaults());

        auto settings = custom();
        settings.default_quality = "1080p";
        ASSERT_TRUE(services::config::save_settings(app, settings));
        for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
        EXPECT_EQ(read_file(target), settings.serialize(json::Style::pretty));
        if (c.target_exists) {
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // The mask removes the file type and keeps the permission bits: the replacement must
            // take over the 0600 set above, not the mode a new file would get.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        auto loaded = services::config::load_settings(app);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, settings);
        // No temporary file beside the target or the link.
        int in_dotfiles = 1;
        // The target counts 1 and so does each link inside dotfiles: 2 for the chain with
        // link.json, 1 for the other cases.
        for (const auto& [link, to] : c.links) in_dotfiles += link.rfind("dotfiles/", 0) == 0;
        EXPECT_EQ(entries_in(tmp.path() / "dotfiles"), in_dotfiles);
        EXPECT_EQ(entries_in(tmp.path() / "data"), 1);
    }
}

TEST(ConfigStore, FifoIsUnreadableWithoutBlocking) {
    TempDir tmp;
    FakeApp app(tmp.path());
    const auto fifo = tmp.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer. The load runs on its own thread so
    // that such a wait becomes a failed expectation after 30 seconds and not a hung test.
    auto loading = std::async(std::launch::async, [&] { return services::config::load_settings(app); });
    const bool answered = loading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Has to come before get(), which would wait on the blocked thread; the future's destructor
    // would do the same.
    if (!answered) release_fifo_reader(fifo);
    EXPECT_TRUE(answered) << "get_settings waits for a writer";
    auto loaded = loading.get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("Cannot read config file: ", 0), 0u) << loaded.error();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ConfigStoreHost, FifoSettingsFileLeavesTheHostAnswering) {
    TempDir tmp;
    const auto fifo = tmp.path() / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pelmo::testing::Host host(tmp.path(), tmp.path() / "resources");
    auto settings = host.call("get_settings", "{}", std::chrono::seconds(30));
    if (settings.is_null()) release_fifo_reader(fifo);
    ASSERT_TRUE(settings.is_object()) << "get_settings was not answered";
    EXPECT_EQ(settings["ok"], false);
    EXPECT_EQ(settings.value("error", "").rfind("Cannot read config file: ", 0), 0u) << settings.dump();
    // A second command shows that the host still takes input after the refused read; the exit with
    // code 0 below shows that it can also end normally.
    EXPECT_EQ(host.call("get_queue", "{}", std::chrono::seconds(30))["value"], json::Value::array());
    const auto ended = host.end_input(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "pelmo-host still runs after the end of its input";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
}

namespace {

// The file type bits of what `path` names, without following a link there.
mode_t type_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A Unix socket bound at `path`; -1 when it cannot be made.
int bind_socket(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path has a fixed size and must also hold the closing NUL: with 108 bytes the longest
    // path is 107 characters. This check keeps the strcpy below inside the array.
    if (path.native().size() >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The highest resident memory the process has had, in KiB; 0 when unknown.
long peak_resident_kib(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    // Skips the 6 characters of `VmHWM:`; atol passes over the blanks and stops at the unit, so
    // `VmHWM:   20480 kB` gives 20480.
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

}  // namespace

// A save replaces only a regular file or a missing one: a special file at config.json, or at the
// end of its link, is reported and stays what it is.
TEST(ConfigStoreHost, SaveLeavesSpecialFilesAlone) {
    namespace fs = std::filesystem;
    TempDir tmp;
    // The special files of the link cases live outside the data folder, and the entry count below
    // covers both places where a temporary file could be left.
    const auto data = tmp.path() / "data", elsewhere = tmp.path() / "elsewhere", config = data / "config.json";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    std::vector<int> sockets;
    const struct {
        const char* name;
        std::function<fs::path()> make;  // answers the special file
    } cases[] = {
        {"FIFO at config.json",
         [&] {
             ::mkfifo(config.c_str(), 0600);
             return config;
         }},
        {"link to a FIFO elsewhere",
         [&] {
             ::mkfifo((elsewhere / "pipe").c_str(), 0600);
             fs::create_symlink(elsewhere / "pipe", config);
             return elsewhere / "pipe";
         }},
        {"link to a character device",
         [&] {
             // The numbers of /dev/null; only root may make it.
             if (::mknod((elsewhere / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return fs::path();
             fs::create_symlink(elsewhere / "null", config);
             return elsewhere / "null";
         }},
        {"link to a socket",
         [&] {
             sockets.push_back(bind_socket(elsewhere / "sock"));
             fs::create_symlink(elsewhere / "sock", config);
             return elsewhere / "sock";
         }},
    };
    pelmo::testing::Host host(data, tmp.path() / "resources");
    const std::string args = std::string(R"({"settings": {)") + kSix + "}}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(config, ec);
        const fs::path special = c.make();
        if (special.empty()) {
            if (::geteuid() == 0) ADD_FAILURE() << "root could not make a device";
            continue;
        }
        const mode_t type = type_of(special);
        // Type 0 means that make() left nothing behind, as after a failed bind; the comparison
        // after the save would then prove nothing.
        ASSERT_NE(type, 0u);
        auto saved = host.call("save_settings", args, std::chrono::seconds(60));
        ASSERT_TRUE(saved.is_object()) << "save_settings was not answered";
        EXPECT_EQ(saved["ok"], false) << saved.dump();
        EXPECT_EQ(saved.value("error", "").rfind("Cannot write config: ", 0), 0u) << saved.dump();
        EXPECT_EQ(type_of(special), type);
        if (special != config) {
            EXPECT_TRUE(fs::is_symlink(config));
        }
        EXPECT_EQ(host.call("get_queue", "{}", std::chrono::seconds(60))["value"], json::Value::array());
        // The host's start made logs/ and tools/; nothing else is new.
        EXPECT_EQ(entries_in(data) + entries_in(elsewhere), special == config ? 3 : 4) << "a temporary file stayed";
        fs::remove(special, ec);
    }
    for (int fd : sockets)
        if (fd >= 0) ::close(fd);
}

// Only a file of up to 1 MiB is read as settings; a larger one loads as the defaults and stays.
TEST(ConfigStore, LargerFileLoadsAsTheDefaults) {
    const std::string record = std::string("{") + kSix + "}";
    // Spaces after the record keep it valid, so size is the one thing that differs. The
    // subtraction is unsigned: size must not be below the record's own length.
    const auto padded = [&](std::size_t size) { return record + std::string(size - record.size(), ' '); };
    // The last case puts the size rule ahead of the UTF-8 rule: in a small file such bytes are an
    // error, here the defaults are answered.
    const struct {
        const char* name;
        std::string content;
        bool custom_values;
    } cases[] = {
        {"exactly 1 MiB", padded(services::config::kMaxFileSize), true},
        {"one byte more", padded(services::config::kMaxFileSize + 1), false},
        {"larger, not UTF-8", std::string(services::config::kMaxFileSize + 1, '\xff'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        FakeApp app(tmp.path());
        write_file(tmp.path() / "config.json", c.content);
        auto loaded = services::config::load_settings(app);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, c.custom_values ? custom() : models::AppSettings::defaults());
        EXPECT_TRUE(read_file(tmp.path() / "config.json") == c.content) << "the file must stay unchanged";
    }
}

TEST(ConfigStoreHost, HugeSettingsFileIsNotRead) {
    TempDir tmp;
    const auto config = tmp.path() / "config.json";
    // 1 GiB, 1024 times the size limit. The hole reads as zeros, so a host that took in the whole
    // content would still need the memory for it.
    const std::uintmax_t size = std::uintmax_t{1} << 30;
    write_file(config, "");
    std::filesystem::resize_file(config, size);  // sparse: no disk is used
    pelmo::testing::Host host(tmp.path(), tmp.path() / "resources");
    auto settings = host.call("get_settings", "{}", std::chrono::seconds(120));
    ASSERT_TRUE(settings.is_object()) << "get_settings was not answered";
    EXPECT_EQ(settings["ok"], true) << settings.dump().substr(0, 200);
    EXPECT_EQ(settings["value"], json::Value::parse(models::AppSettings::defaults().serialize()));
    // Reading the whole file took 2 GB; the host itself needs a few dozen MB.
    const long peak = peak_resident_kib(host.pid());
    // 0 means that the figure could not be read; without this check the limit below would pass on
    // it.
    EXPECT_GT(peak, 0);
    // 256 MiB expressed in KiB, a quarter of the file's size, so holding the whole content in
    // memory would go past it.
    EXPECT_LT(peak, 256 * 1024) << "peak resident memory in KiB";
    EXPECT_EQ(std::filesystem::file_size(config), size);
}
