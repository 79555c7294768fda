/*
 * Turns JSON text into a value tree and reads records out of such trees, with the error texts both
 * need. Text goes through parse_linear, where nlohmann's SAX parser drives TreeBuilder;
 * parse_strict wraps that with its own checks and marks repeated keys with a binary value.
 * read_struct then turns a mark on one of its own fields into a duplicate-field error and ignores
 * marks on unknown keys. The fields it returns point into the tree it was given, so that tree must
 * outlive them unchanged.
 */
#include "utils/json_read.hpp"

#include <utility>

#include "utils/json_writer.hpp"
#include "utils/text.hpp"

namespace pelmo::json {

// Signed and unsigned integers are read apart because 18446744073709551615 does not fit an int64.
// A repeated-key mark is binary, so it falls to the default, "value".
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

// Gives the error text, or nullopt when the value fits. An optional number may be null, and
// integers pass as well as floats.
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

// Stops at the first error. In the object form, errors in fields that are present come before any
// missing field, and they follow the object's own key order, not the order of `fields`.
Result<FieldValues> read_struct(const Value& value, std::string_view record_name,
                                const std::vector<FieldSpec>& fields) {
    FieldValues out(fields.size(), nullptr);
    const std::string expectation = "struct " + std::string(record_name);
    if (value.is_object()) {
        for (const auto& [key, v] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                // Must come before the kind check, which would report the binary mark as an
                // invalid type instead of a duplicate.
                if (repeated(v)) return make_error(duplicate_field(key));
                if (auto err = check_kind(v, fields[i].kind)) return make_error(*err);
                // `v` refers to the element stored in `value`, so its address stays good after the
                // loop.
                out[i] = &v;
            }
        }
        // An absent optional number stays nullptr, while one given as null points to a null value.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!out[i] && fields[i].kind != FieldKind::optional_number)
                return make_error(missing_field(fields[i].name));
        return out;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // By position no field can be left out, not even an optional one, which needs a null
            // in its place. One element for three fields passes i = 0 and fails at i = 1: "invalid
            // length 1, expected struct NAME with 3 elements".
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

namespace {

// Builds the tree from the parser's events, each in constant time (a key in the logarithm of its
// object's size). nlohmann's own callback parser walks the whole parent container at every
// object's end, which makes many small objects quadratic.
class TreeBuilder {
public:
    using string_t = Value::string_t;

    TreeBuilder(RepeatedKeys repeated, std::size_t max_depth) : repeated_(repeated), max_depth_(max_depth) {}

    Parsed parsed;

    bool null() { return leaf(nullptr); }
    bool boolean(bool v) { return leaf(v); }
    bool number_integer(Value::number_integer_t v) { return leaf(v); }
    bool number_unsigned(Value::number_unsigned_t v) { return leaf(v); }
    bool number_float(Value::number_float_t v, const string_t&) { return leaf(v); }
    bool string(string_t& v) { return leaf(std::move(v)); }
    bool binary(Value::binary_t& v) { return leaf(Value::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Value::value_t::object); }
    bool start_array(std::size_t) { return open(Value::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // The object is a std::map, so slot_ stays valid until the value arrives. With last_wins a
    // repeated key gets the slot of its earlier value, which place() then overwrites.
    bool key(string_t& k) {
        if (building()) {
            auto [at, fresh] = open_.back()->get_ref<Value::object_t&>().try_emplace(std::move(k));
            slot_ = &at->second;
            if (!fresh && repeated_ == RepeatedKeys::mark) {
                at->second = Value::binary({});
                skip_next_ = true;  // the mark stays whatever this key's value is
            }
        }
        return true;
    }
    // Returning false makes sax_parse fail, which parse_linear answers with nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // False while a skipped value is read, or once the value went too deep to be of use.
    bool building() const { return !parsed.too_deep && skipped_open_ == 0; }

    // Whether the next value is built; a repeated key's value or one too deep is not.
    bool takes_next() {
        if (!building()) return false;
        // The flag covers one value only, so reading it also clears it.
        if (std::exchange(skip_next_, false)) return false;
        // open_.size() is the number of containers around the next value. With max_depth_ 1, the
        // inner array of [[5]] is still built (1 open), but the 5 is too deep (2 open).
        if (open_.size() > max_depth_) parsed.too_deep = true;
        return !parsed.too_deep;
    }

    // Stores the value as the root, as the last array element or in the current key's slot, and
    // returns its final address, which open() keeps for a container.
    Value* place(Value&& v) {
        if (open_.empty()) {
            parsed.value = std::move(v);
            return &parsed.value;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    template <typename V>
    bool leaf(V&& v) {
        // A value that is not built still answers true, so the parser goes on and checks the rest
        // of the text.
        if (takes_next()) place(Value(std::forward<V>(v)));
        return true;
    }

    bool open(Value::value_t type) {
        // Worked out before takes_next(), which clears skip_next_ and may set too_deep. In
        // {"a":1,"a":[2,{}],"b":3} the second "a" sets skip_next_; its array takes skipped_open_
        // to 1, the 2 is dropped, {} goes to 2 and back, and the closing bracket returns it to 0,
        // so "b" is built again.
        const bool skipping = !building() || skip_next_;
        if (takes_next())
            open_.push_back(place(Value(type)));  // the parent takes no other value until this one closes
        else if (skipping && !parsed.too_deep)
            ++skipped_open_;
        return true;
    }

    bool close() {
        // Containers opened after the limit was passed were not recorded, so popping for their
        // ends would unbalance open_.
        if (parsed.too_deep) return true;
        if (skipped_open_ > 0)
            --skipped_open_;
        else
            open_.pop_back();
        return true;
    }

    RepeatedKeys repeated_;
    std::size_t max_depth_;
    std::vector<Value*> open_;    // the containers being built, outermost first
    Value* slot_ = nullptr;       // where the current key's value goes
    bool skip_next_ = false;      // the next value belongs to a repeated key
    std::size_t skipped_open_ = 0;  // containers open inside a skipped value
};

}  // namespace

std::optional<std::size_t> stray_nul(std::string_view text) {
    const auto at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<Parsed> parse_linear(std::string_view text, RepeatedKeys repeated, std::size_t max_depth) {
    if (stray_nul(text)) return std::nullopt;
    TreeBuilder builder(repeated, max_depth);
    if (!Value::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
    return std::move(builder.parsed);
}

Result<Value> parse_strict(std::string_view text) {
    // Checked here because nlohmann's reader skips a leading byte-order mark without an error.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return make_error("byte-order mark at start");
    // The default depth has no practical limit, so too_deep needs no check here.
    auto parsed = parse_linear(text, RepeatedKeys::mark);
    if (!parsed) return make_error("invalid JSON");
    return std::move(parsed->value);
}

Result<std::string> read_string(const Value& value) {
    if (!value.is_string()) return make_error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

}  // namespace pelmo::json
