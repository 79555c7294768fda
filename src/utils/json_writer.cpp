/*
 * Builds JSON text by appending to strings, with no tree of values in between. The free functions
 * quote and number turn single values into JSON. Each field method of ObjectWriter first lets key
 * write the comma, the indent and the name, then appends its value to out_, which holds the
 * opening brace from the start. finish closes the object and moves the text out, so it comes last
 * and once per writer.
 */
#include "utils/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelmo::json {

std::string quote(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char c : utf8) {
        // Plain char may be signed: the bytes of a multi-byte UTF-8 character would then be
        // negative and pass for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // By hand so the forms stay fixed byte for byte (100.0, 1e+16, 1.5e-7), whatever a library prints.
    // Shortest round-trip digits in scientific form, e.g. "-1.5e-07"; the layout is ours.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    // to_chars writes no terminating zero, which atoi needs, hence the string. "-1.5e-07" has
    // become digits "15" and exponent -7 by now.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            // 100 arrives as 1e+02: one digit and exponent 2, so two zeros are added before ".0".
            // Zero takes this way too and gives "0.0".
            if (n <= exponent + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
                out += ".0";
            } else {
                // 123.45 has digits "12345" and exponent 2, so the point goes after the third
                // digit.
                out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
                out += '.';
                out += digits.substr(static_cast<std::size_t>(exponent + 1));
            }
        } else {
            out += "0.";
            // 0.00015 is 1.5e-04: three zeros, then "15".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        // Going through the integer drops the padding zero of the exponent: "07" becomes "7".
        out += std::to_string(std::abs(exponent));
    }
    return out;
}

ObjectWriter::ObjectWriter(Style style, int depth) : style_(style), depth_(depth), out_(1, '{') {}

void ObjectWriter::key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    if (style_ == Style::pretty) {
        out_ += '\n';
        // At depth 1 the fields stand at four blanks and finish puts the closing brace at two.
        out_.append(static_cast<std::size_t>(2 * (depth_ + 1)), ' ');
    }
    out_ += quote(name);
    out_ += style_ == Style::pretty ? ": " : ":";
}

ObjectWriter& ObjectWriter::text(std::string_view name, std::string_view value) {
    key(name);
    out_ += quote(value);
    return *this;
}

ObjectWriter& ObjectWriter::opt_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    out_ += value ? quote(*value) : "null";
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view name, double value) {
    key(name);
    // Plain number would name this member here, hence the qualifier.
    out_ += json::number(value);
    return *this;
}

ObjectWriter& ObjectWriter::opt_number(std::string_view name, std::optional<double> value) {
    key(name);
    out_ += value ? json::number(*value) : "null";
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view name, std::int64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

// The value goes in unchecked and is not indented again: a nested pretty object lines up only if
// its own writer had a depth one greater.
ObjectWriter& ObjectWriter::raw(std::string_view name, std::string_view json_value) {
    key(name);
    out_ += json_value;
    return *this;
}

std::string ObjectWriter::finish() {
    // Without fields the pretty form stays "{}" on one line.
    if (style_ == Style::pretty && !first_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * depth_), ' ');
    }
    out_ += '}';
    // A member is not moved by a plain return; without std::move the whole text would be copied.
    return std::move(out_);
}

}  // namespace pelmo::json
