// Text on its way between an agent and the window that may carry a secret (a password an agent
// types into a hidden field): buffers that wipe whatever storage they give up, and JSON read and
// written without leaving a copy of a string value anywhere but in the value itself.
// Used by the automation endpoint and by its command-line client.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavo_ui::automation {

// Bytes kept until they are used. Growing moves them into a larger allocation and wipes the old
// one; dropping bytes from the front wipes what they leave behind; destruction wipes the rest.
class WipingBuffer {
  public:
    WipingBuffer() = default;
    ~WipingBuffer() { release(); }
    WipingBuffer(const WipingBuffer&) = delete;
    WipingBuffer& operator=(const WipingBuffer&) = delete;
    WipingBuffer(WipingBuffer&& other) noexcept;
    WipingBuffer& operator=(WipingBuffer&& other) noexcept;

    void append(std::string_view bytes);
    std::string_view view() const { return {bytes_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Drops the first `count` bytes (at most all of them).
    void consume(std::size_t count);
    void clear() { consume(size_); }

  private:
    void release();

    std::unique_ptr<char[]> bytes_;  // bytes past size_ are zero or were never written
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// JSON text read with nesting bounded (64 levels): deeper values are left out and `too_deep` is
// set, so nothing is ever built deep enough to overflow the stack when copied or printed. String
// values are decoded here, each straight into the value that holds it; the JSON reader sees the
// text with every string value replaced, so its own buffers never hold one. Reads what
// nlohmann::json::parse reads, and refuses what it refuses (a discarded value).
nlohmann::json parse_bounded(std::string_view text, bool& too_deep);

// Overwrites every string value in `value` (names of members are left: they name, never carry).
void wipe_strings(nlohmann::json& value);

// Wipes the strings of a value when the scope it guards is left, however it is left.
class WipedOnExit {
  public:
    explicit WipedOnExit(nlohmann::json& value) : value_(value) {}
    ~WipedOnExit() { wipe_strings(value_); }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

  private:
    nlohmann::json& value_;
};

// Appends `text` to `out` as a JSON string, quoted and escaped; ill-formed UTF-8 becomes U+FFFD.
void append_json_string(WipingBuffer& out, std::string_view text);

}  // namespace mavo_ui::automation
