#pragma once
// Shared pieces of the unit tests: a temporary folder and an application handle over it.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"

namespace pelmo::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmo-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An application whose folders are chosen by the test and whose events are recorded.
class FakeApp : public app::AppHandle {
public:
    explicit FakeApp(std::filesystem::path data, std::filesystem::path resources = {})
        : data_(std::move(data)), resources_(std::move(resources)) {}

    Result<std::filesystem::path> data_dir() const override {
        if (data_.empty()) return make_error("no home directory found");
        return data_;
    }
    Result<std::filesystem::path> resources_dir() const override {
        if (resources_.empty()) return make_error("no resource directory found");
        return resources_;
    }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
    }
    std::string package_version() const override { return "0.1.1"; }
    const app::ServiceEndpoints& endpoints() const override { return endpoints_; }

    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    app::ServiceEndpoints endpoints_;

private:
    std::filesystem::path data_;
    std::filesystem::path resources_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace pelmo::testing
