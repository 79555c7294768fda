#pragma once
// The failure rules of the link probe, read from yt-dlp's standard error as it arrives: every line
// is tested whatever its length, in bounded memory, and the first line that matches decides.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmo::services::ytdlp {

// The start of the generic failure message.
inline constexpr std::string_view kCannotFetch = "Không thể lấy thông tin video: ";

class FailureReader {
public:
    // A line is lowered and tested `window` bytes at a time (tests make it small).
    explicit FailureReader(std::size_t window = kWindow);

    // Raw bytes of standard error, in pieces of any size.
    void feed(std::string_view bytes);
    // The end of standard error: a last line without a line feed counts.
    void finish();

    // The chosen rule's message, else the generic one with the first line.
    std::string message() const;
    // For the log: `kept`, the start of standard error as kept whole (cut between characters here),
    // trimmed; and the deciding line after it when that line is not wholly inside it.
    std::string log_text(std::string_view kept) const;

    static constexpr std::size_t kWindow = 64 * 1024;
    // Of the first line and of the deciding one, this much is kept.
    static constexpr std::size_t kLineKept = 64 * 1024;

private:
    void take(std::string_view bytes);
    void end_line(bool at_feed);
    void scan(std::string_view raw, bool line_end);

    // The start of a line, cut between characters.
    struct LineStart {
        std::string text;
        bool full = false;
        void add(std::string_view bytes);
    };

    std::size_t window_;
    const std::string_view* decided_ = nullptr;
    bool any_line_ = false;
    bool in_first_line_ = true;
    std::size_t first_length_ = 0;  // bytes of the first line so far, kept or not
    LineStart first_;
    LineStart current_;
    LineStart deciding_;            // when it is not the first
    bool deciding_is_first_ = false;
    std::size_t position_ = 0;      // bytes of standard error fed so far
    std::size_t deciding_end_ = 0;  // where the deciding line ended
    std::string pending_;           // raw bytes of the current line not yet tested
    std::string tail_;              // the end of what was tested of the current line, lowered
    std::string window_text_;       // the tail and the part under test, lowered (kept for its room)
    bool tail_at_line_start_ = true;
    unsigned matched_ = 0;          // the rules the current line matched so far, by order
};

}  // namespace pelmo::services::ytdlp
