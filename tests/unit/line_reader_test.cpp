// The line reader of a child's output: long lines cut to their first 64 KiB, and a time-out that
// holds while bytes keep coming without a line feed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string_view>

#include "test_support.hpp"
#include "utils/child_process.hpp"

namespace pelmo::testing {
namespace {

using process::LineReader;
constexpr std::size_t kLimit = 64 * 1024;  // kept of a line

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end_ = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(write_end_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close_write() {
        if (write_end_ >= 0) ::close(write_end_);
        write_end_ = -1;
    }

    int read_end = -1;

private:
    int write_end_ = -1;
};

// "3*a 1*\n": a line as runs of one byte, short enough to print.
std::string runs(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t j = i;
        while (j < line.size() && line[j] == line[i]) ++j;
        out += (out.empty() ? "" : " ") + std::to_string(j - i) + "*" + (line[i] == '\n' ? std::string("\\n") : std::string(1, line[i]));
        i = j;
    }
    return out;
}

std::vector<std::string> read_all(LineReader& reader) {
    std::vector<std::string> lines;
    std::string line;
    while (reader.read_line(line) == LineReader::Status::line) lines.push_back(runs(line));
    return lines;
}

TEST(LineReader, LongLinesAreCutAndTheirRestDropped) {
    const auto n = [](std::size_t count) { return std::to_string(count); };
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {std::string(kLimit - 1, 'a') + "\nnext\n", {n(kLimit - 1) + "*a 1*\\n", "1*n 1*e 1*x 1*t 1*\\n"}},
        // The line feed is past the limit: the kept bytes end without it.
        {std::string(kLimit, 'a') + "\nb\n", {n(kLimit) + "*a", "1*b 1*\\n"}},
        {std::string(3 * kLimit + 5, 'a') + "\nb\n", {n(kLimit) + "*a", "1*b 1*\\n"}},
        {std::string(kLimit + 7, 'c'), {n(kLimit) + "*c"}},
        {"a\n\nb", {"1*a 1*\\n", "1*\\n", "1*b"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(runs(c.input));
        Pipe pipe;
        LineReader reader(pipe.read_end);
        std::thread writer([&] {
            pipe.write(c.input);
            pipe.close_write();
        });
        EXPECT_EQ(read_all(reader), c.lines);
        writer.join();
    }
}

// Bytes without a line feed every millisecond (ffmpeg's "\r" progress, faster) or without a pause
// (one endless line): a read with a time-out still comes back, and the unfinished line is kept.
TEST(LineReader, ATimeOutHoldsWhileBytesKeepComing) {
    struct Case {
        const char* name;
        std::string chunk;
        bool pause;
    };
    for (const Case& c : {Case{"progress", "frame=1 size=1kB\r", true}, Case{"endless", std::string(8192, 'y'), false}}) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        LineReader reader(pipe.read_end);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop && pipe.write(c.chunk))
                if (c.pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pipe.close_write();
        });
        auto first = std::async(std::launch::async, [&] {
            std::string line;
            return reader.read_line(line, 100);
        });
        const bool returned = eventually([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                         std::chrono::seconds(30));
        stop = true;
        const auto status = first.get();
        std::string rest;
        const auto last = reader.read_line(rest);
        writer.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(status, LineReader::Status::idle);
        // The bytes before the time-out are part of the line that ends with the stream.
        EXPECT_EQ(last, LineReader::Status::line);
        EXPECT_TRUE(rest.starts_with(c.chunk.substr(0, 8))) << runs(rest.substr(0, 64));
        EXPECT_LE(rest.size(), kLimit);
        EXPECT_EQ(reader.read_line(rest), LineReader::Status::end);
    }
}

}  // namespace
}  // namespace pelmo::testing
