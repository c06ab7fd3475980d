/*
 * Reads JSON text into a Value through the library's event parser, writes it back as compact text,
 * and checks single values with errors fit to show. parse hands a Builder to the parser: events
 * place values in the innermost open container, and one that returns false ends the parse with its
 * message kept in error. The typed reads take values already parsed and word their refusals
 * through describe, which relies on dump.
 */
#include "base/json.hpp"

#include "base/unicode.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace remote::json {
namespace {

// Builds the value while parsing, so that a repeated member or too deep a nesting stops the
// parse where it is found.
class Builder {
  public:
    using string_t = Value::string_t;

    Value result;
    std::string error;

    bool null() { return add(Value(nullptr)); }
    bool boolean(bool value) { return add(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return add(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return add(Value(value)); }
    bool number_float(Value::number_float_t value, const string_t&) { return add(Value(value)); }
    bool string(string_t& value) { return add(Value(std::move(value))); }
    bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool key(string_t& name) {
        Frame& frame = frames_.back();
        // The set takes its own copy, so the name can still be quoted here or moved into the frame
        // below. Each object has its own set: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        if (!frame.keys.insert(name).second)
            return fail("duplicate member `" + quotable(name, 64) +
                        "`: each field identifier may appear once");
        frame.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& problem) {
        // The reader's text starts with its own class name; the rest names the problem and where.
        std::string_view text = problem.what();
        if (const auto bracket = text.find("] "); bracket != std::string_view::npos)
            text.remove_prefix(bracket + 2);
        return fail(quotable(text, 300));  // it quotes the input
    }

  private:
    struct Frame {
        // Points into the tree under result. It stays valid because a container gains no element
        // while a child inside it is open, so a growing array never moves a value that a frame
        // still points to.
        Value* value;
        std::string key;
        std::unordered_set<std::string> keys;
    };
    std::vector<Frame> frames_;

    bool fail(std::string message) {
        // The first message is kept, being the one that stopped the parse.
        if (error.empty()) error = std::move(message);
        return false;
    }

    Value* place(Value value) {
        if (frames_.empty()) {
            result = std::move(value);
            return &result;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            frame.value->push_back(std::move(value));
            return &frame.value->back();
        }
        // Adds the member as null at the object's end; key has refused repeats, so no earlier
        // value is overwritten.
        Value& slot = (*frame.value)[frame.key];
        slot = std::move(value);
        return &slot;
    }

    bool add(Value value) {
        place(std::move(value));
        return true;
    }

    bool open(Value container) {
        // Tested before place, so a refused container never enters the tree. With 64 frames open,
        // the 65th nested container fails; scalars add no frame.
        if (frames_.size() >= max_depth)
            return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
        frames_.push_back({place(std::move(container)), {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }
};

}  // namespace

Result<Value> parse(std::string_view text) {
    Builder builder;
    if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          true)) {
        return failure(builder.error.empty() ? "malformed JSON" : builder.error);
    }
    // result is a member, so without the move the whole tree would be copied.
    return std::move(builder.result);
}

std::string dump(const Value& value) {
    // -1 turns indentation off, and false leaves non-ASCII characters as UTF-8 instead of escaping
    // them.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean `" + dump(value) + "`";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "integer `" + dump(value) + "`";
        case Value::value_t::number_float:
            return "floating point `" + dump(value) + "`";
        case Value::value_t::string:
            return "string " + quotable(dump(value), 64);
        case Value::value_t::object:
            return "map";
        case Value::value_t::array:
            return "sequence";
        default:
            return "value";
    }
}

std::string invalid_type(const Value& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Value& value) {
    if (!value.is_string()) return failure(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::uint16_t> read_u16(const Value& value) {
    constexpr std::uint64_t max = 65535;
    // Parsed text gives 22 as unsigned and -1 as signed, but a Value built from an int is signed
    // even when positive, so both branches are needed. 70000 and -1 fail the range and end as an
    // invalid value; 22.9 is an invalid type.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= max)
            return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0 && static_cast<std::uint64_t>(number) <= max)
            return static_cast<std::uint16_t>(number);
    } else {
        return failure(invalid_type(value, "u16"));
    }
    return failure("invalid value: " + describe(value) + ", expected u16");
}

}  // namespace remote::json
