#include "utils/json_read.hpp"

#include <set>

#include "utils/json_writer.hpp"
#include "utils/text.hpp"

namespace pelmo::json {

std::string describe_unexpected(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + json::number(value.get<double>()) + "`";
        case Value::value_t::string: return "string " + text::debug_quote(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t found, std::string_view expected) {
    return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// A binary value: no JSON text can give one.
bool repeated(const Value& value) { return value.is_binary(); }

namespace {

std::optional<std::string> check_kind(const Value& v, FieldKind kind) {
    switch (kind) {
        case FieldKind::string:
            if (!v.is_string()) return invalid_type(v, "a string");
            break;
        case FieldKind::boolean:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            break;
        case FieldKind::optional_number:
            if (!v.is_null() && !v.is_number()) return invalid_type(v, "f64");
            break;
        case FieldKind::sequence:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            break;
    }
    return std::nullopt;
}

}  // namespace

Result<FieldValues> read_struct(const Value& value, std::string_view record_name,
                                const std::vector<FieldSpec>& fields) {
    FieldValues out(fields.size(), nullptr);
    const std::string expectation = "struct " + std::string(record_name);
    if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                if (repeated(v)) return make_error(duplicate_field(key));
                if (auto err = check_kind(v, fields[i].kind)) return make_error(*err);
                out[i] = &v;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!out[i] && fields[i].kind != FieldKind::optional_number)
                return make_error(missing_field(fields[i].name));
        return out;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= n)
                return make_error(invalid_length(i, expectation + " with " + std::to_string(fields.size()) + " elements"));
            if (auto err = check_kind(value[i], fields[i].kind)) return make_error(*err);
            out[i] = &value[i];
        }
        if (n > fields.size()) return make_error(invalid_length(n, "fewer elements in array"));
        return out;
    }
    return make_error(invalid_type(value, expectation));
}

Result<Value> parse_strict(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("byte-order mark at start");
    // The keys of each object being read; at its end the repeated ones get the mark.
    struct Keys {
        std::set<std::string> seen, repeated;
    };
    std::vector<Keys> open;
    auto watch = [&](int /*depth*/, Value::parse_event_t event, Value& parsed) {
        switch (event) {
            case Value::parse_event_t::object_start: open.emplace_back(); break;
            case Value::parse_event_t::key: {
                auto& keys = open.back();
                if (auto [at, fresh] = keys.seen.insert(parsed.get<std::string>()); !fresh) keys.repeated.insert(*at);
                break;
            }
            case Value::parse_event_t::object_end:
                for (const auto& key : open.back().repeated) parsed[key] = Value::binary({});
                open.pop_back();
                break;
            default: break;
        }
        return true;
    };
    Value value = Value::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return make_error("invalid JSON");
    return value;
}

Result<std::string> read_string(const Value& value) {
    if (!value.is_string()) return make_error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

}  // namespace pelmo::json
