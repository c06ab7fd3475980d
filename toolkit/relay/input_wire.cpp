/*
 * Turns input events into short JSON arrays and back. decode_input works in stages, from the size
 * through the JSON shape, the kind and the element count to the fields, and returns at the first
 * that fails. Each stage makes the indexing and conversions of the next valid, so their order
 * matters. No state is kept between messages.
 */
#include "toolkit/relay/input_wire.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace mavo_relay::wire {

namespace {

using nlohmann::json;

constexpr std::uint32_t first_button = 272, last_button = 279;
constexpr std::uint32_t last_key = 767;

std::expected<InputEvent, std::string> refused(std::string why) {
    return std::unexpected(std::move(why));
}

std::optional<std::uint32_t> code_in(const json& value, std::uint32_t low, std::uint32_t high) {
    // Negative numbers and ones with a fraction part, such as 272.0, are parsed as other number
    // types and stop here.
    if (!value.is_number_unsigned()) return std::nullopt;
    // Compared at 64 bits before narrowing: 4294967568 cut to 32 bits would pass as 272.
    const auto code = value.get<std::uint64_t>();
    if (code < low || code > high) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

std::optional<double> coordinate(const json& value) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    // NaN needs its own test, since both range comparisons are false for it.
    if (!std::isfinite(v) || v < 0 || v > max_coordinate) return std::nullopt;
    return v;
}

}  // namespace

std::string encode_input(const InputEvent& event) {
    return std::visit(
        [](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            json array;
            if constexpr (std::is_same_v<T, input::PointerMoved>) {
                array = {0, item.x, item.y};
            } else if constexpr (std::is_same_v<T, input::PointerButton>) {
                array = {1, item.pressed, item.code};
            } else if constexpr (std::is_same_v<T, input::Key>) {
                array = {2, item.pressed, item.code, 0};
            } else {
                // The remaining alternative has no fields to send; a new event type needs its own
                // branch above, or it would be sent as this one.
                array = {3, true};
            }
            return array.dump();
        },
        event);
}

std::expected<InputEvent, std::string> decode_input(std::string_view text) {
    if (text.size() > max_input_bytes) return refused("an input message longer than 128 bytes");
    // With exceptions turned off, malformed text gives a discarded value, tested next.
    const json array = json::parse(text, nullptr, false);
    if (array.is_discarded() || !array.is_array() || array.empty() ||
        !array[0].is_number_unsigned())
        return refused("an input message that is not [kind, …]");
    const auto kind = array[0].get<std::uint64_t>();
    // Lengths count the kind itself, so [2, true, 30, 0] has 4.
    const std::size_t arity[] = {3, 3, 4, 2};
    // Must precede the lookup in arity, which ends at index 3.
    if (kind > 3) return refused("an input message of unknown kind " + std::to_string(kind));
    if (array.size() != arity[kind])
        return refused("an input message of kind " + std::to_string(kind) + " with " +
                       std::to_string(array.size() - 1) + " fields");
    switch (kind) {
        case 0: {
            const auto x = coordinate(array[1]), y = coordinate(array[2]);
            if (!x || !y) return refused("a pointer position outside 0–65535");
            return input::PointerMoved{*x, *y};
        }
        case 1: {
            const auto code = code_in(array[2], first_button, last_button);
            if (!array[1].is_boolean() || !code) return refused("a malformed pointer button");
            return input::PointerButton{array[1].get<bool>(), *code};
        }
        case 2: {
            const auto code = code_in(array[2], 1, last_key);
            if (!array[1].is_boolean() || !code || array[3] != 0) return refused("a malformed key");
            return input::Key{array[1].get<bool>(), *code};
        }
        default:
            // Compared as JSON values, so the number 1 does not pass for true.
            if (array[1] != true) return refused("a malformed primary press");
            return input::PrimaryPress{};
    }
}

}  // namespace mavo_relay::wire
