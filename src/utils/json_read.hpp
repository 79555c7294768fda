#pragma once
// Reading records from parsed JSON with the reader's own error texts
// ("missing field `x`", "invalid type: integer `5`, expected a string", "invalid length 5, ...").
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace pelmo::json {

using Value = nlohmann::json;

// How a found value is named in an invalid-type error: "integer `5`", "string \"a\"", "null", "map".
std::string describe_unexpected(const Value& value);
std::string invalid_type(const Value& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t found, std::string_view expected);
std::string duplicate_field(std::string_view key);

enum class FieldKind { string, boolean, optional_number, sequence };

struct FieldSpec {
    std::string_view name;
    FieldKind kind;
};

// One read field: nullptr when absent, else the value as found inside the record (already
// checked against its kind). Not copied: a copy recurses as deep as the value nests.
using FieldValues = std::vector<const Value*>;

// Reads a record given as an object (unknown keys skipped, every non-optional field required, a
// field given twice refused) or as an array of its fields in order. `record_name` is the
// expectation "struct NAME".
Result<FieldValues> read_struct(const Value& value, std::string_view record_name,
                                const std::vector<FieldSpec>& fields);

// What a key that an object gives more than once keeps.
enum class RepeatedKeys {
    mark,       // no value but a mark (see repeated())
    last_wins,  // the last value given
};

struct Parsed {
    Value value;
    bool too_deep = false;  // something nested deeper than allowed: the value is incomplete
};

// nlohmann's reader takes a NUL byte for the end of its input, so "{}\0junk" would read as "{}".
// No JSON text holds a raw NUL (inside a string it must be escaped): text with one is not JSON.
// The offset of the first, if any.
std::optional<std::size_t> stray_nul(std::string_view text);

// Parses JSON text (nothing but white space after the value) in time linear in its length, the
// checks included; nullopt when it is not JSON. Arrays and objects count as one level each; a
// value with more than `max_depth` of them around it is not built, and the text is still read
// to its end, so invalid text is told from deep text.
std::optional<Parsed> parse_linear(std::string_view text, RepeatedKeys repeated,
                                   std::size_t max_depth = std::numeric_limits<std::size_t>::max());

// Parses text strictly: no byte-order mark, nothing but white space after the value. A key that
// an object gives more than once keeps no value but a mark (see repeated()): whether that fails
// is for the reader, as only a record's own field may not be given twice.
Result<Value> parse_strict(std::string_view text);

// True for the value of a key given more than once (parse_strict).
bool repeated(const Value& value);

// The text of a string argument, or the reader's error.
Result<std::string> read_string(const Value& value);

}  // namespace pelmo::json
