#pragma once
// The one writer of every JSON text the program produces: command answers, event payloads,
// config.json and tools.json. Key order, number form and escapes are fixed here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::json {

enum class Style { compact, pretty };

// A JSON string literal: quote, backslash and control characters escaped, all else unchanged.
std::string quote(std::string_view utf8);

// Shortest round-trip form; whole values keep ".0"; exponent form outside 1e-5..1e15; non-finite -> null.
std::string number(double value);

// Writes one object field by field in call order. Pretty: one field a line, two blanks an indent
// level, ": " between key and value, no line break after the closing brace.
class ObjectWriter {
public:
    explicit ObjectWriter(Style style = Style::compact, int depth = 0);

    ObjectWriter& text(std::string_view key, std::string_view value);
    ObjectWriter& opt_text(std::string_view key, const std::optional<std::string>& value);
    ObjectWriter& boolean(std::string_view key, bool value);
    ObjectWriter& number(std::string_view key, double value);
    ObjectWriter& opt_number(std::string_view key, std::optional<double> value);
    ObjectWriter& integer(std::string_view key, std::int64_t value);
    // An already written JSON value (a nested record, or null).
    ObjectWriter& raw(std::string_view key, std::string_view json_value);

    std::string finish();

private:
    void key(std::string_view key);

    Style style_;
    int depth_;
    bool first_ = true;
    std::string out_;
};

// "[a,b,c]" from already written compact values.
template <typename Range, typename Writer>
std::string array(const Range& items, Writer write_item) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += write_item(item);
    }
    out += ']';
    return out;
}

}  // namespace pelmo::json
