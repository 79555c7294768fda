#pragma once
// Shared pieces of the unit tests: a temporary folder, an application handle over it and whole-file
// reads and writes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "utils/temp_file.hpp"

namespace pelmo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmo-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Tests may take the owner's rights away to make writes fail; give them back to clean up.
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes temporary files the named way (as where unnamed files are refused) while it lives.
class NamedTempFiles {
public:
    explicit NamedTempFiles(bool on = true) { files::TempFile::use_named_files_only(on); }
    ~NamedTempFiles() { files::TempFile::use_named_files_only(false); }
    NamedTempFiles(const NamedTempFiles&) = delete;
    NamedTempFiles& operator=(const NamedTempFiles&) = delete;
};

struct Event {
    std::string name;
    std::string payload;
};

// An application whose folders are chosen by the test and whose events are recorded. An empty
// folder reads as "none found"; `data_failure` makes the data folder fail with that text.
class FakeApp : public app::AppHandle {
public:
    FakeApp() = default;
    explicit FakeApp(std::filesystem::path data_dir, std::filesystem::path resources_dir = {})
        : data(std::move(data_dir)), resources(std::move(resources_dir)) {}

    std::filesystem::path data;
    std::filesystem::path resources;
    std::optional<std::string> data_failure;
    app::ServiceEndpoints urls;

    Result<std::filesystem::path> data_dir() const override {
        if (data_failure) return make_error(*data_failure);
        if (data.empty()) return make_error("no home directory found");
        return data;
    }
    Result<std::filesystem::path> resources_dir() const override {
        if (resources.empty()) return make_error("no resource directory found");
        return resources;
    }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
        changed_.notify_all();
    }
    std::string package_version() const override { return "0.1.1"; }
    const app::ServiceEndpoints& endpoints() const override { return urls; }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits until `done` holds for the recorded events; false after the time-out.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// Polls `done` until it holds; false when `limit` runs out first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// Lowers the soft limit of open files to `limit` (the hard one stays) and takes every descriptor
// under it but `left`, for a test of what happens at the limit; release() gives them back. The
// limit stays: run it in a process of its own.
class HeldDescriptors {
public:
    HeldDescriptors(rlim_t limit, int left) {
        rlimit lowered{};
        if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("getrlimit failed");
        lowered.rlim_cur = limit;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        if (errno != EMFILE) throw std::runtime_error("descriptors ran out otherwise");
        release(left);
    }
    ~HeldDescriptors() { release(held_.size()); }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

    // `count` more are free.
    void release(std::size_t count) {
        for (; count > 0 && !held_.empty(); --count, held_.pop_back()) ::close(held_.back());
    }

private:
    std::vector<int> held_;
};

// An executable file of shell commands without a "#!" line: the kernel refuses to run it.
inline void write_text_program(const std::filesystem::path& path, const std::string& commands) {
    write_file(path, commands + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The whole file; "" when it cannot be read.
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
