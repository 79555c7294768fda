#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/config.hpp"
#include "test_support.hpp"

using namespace pelmo;
using pelmo::testing::FakeApp;
using pelmo::testing::TempDir;
using pelmo::testing::read_file;
using pelmo::testing::write_file;

namespace {
const char* kSix =
    R"("download_dir": "/d", "default_format": "mp3", "default_quality": "720p", "auto_update_ytdlp": false, "filename_template": "%(id)s.%(ext)s", "check_app_update_on_startup": true)";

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
        EXPECT_EQ(read_file(tmp.path() / "config.json"), c.content) << "file must stay unchanged";
    }
}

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
