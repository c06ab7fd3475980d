#include "toolkit/ui/wiped_text.hpp"

#include <glib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace mavo_ui::automation {

using nlohmann::json;

namespace {

constexpr int max_nesting = 64;

void wipe_string(std::string& text) {
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// The length of the well-formed UTF-8 character (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF) that starts at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    const gunichar c =
        g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
    return static_cast<std::size_t>(g_utf8_skip[lead]);
}

void append_utf8(std::string& out, char32_t c) {
    char bytes[6];
    const auto length = static_cast<std::size_t>(g_unichar_to_utf8(c, bytes));
    out.append(bytes, length);
    explicit_bzero(bytes, length);
}

// Four hexadecimal digits at `at`, or nothing.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value << 4 | static_cast<char32_t>(digit);
    }
    return value;
}

// Decodes what stands between the quotes of a JSON string (RFC 8259) into `out`, or only checks it
// when `out` is null. `out` has a capacity of at least `raw.size()`: no form is longer decoded
// than written, so it never moves. False when `raw` is not a JSON string's inside.
bool decode_string(std::string_view raw, std::string* out) {
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20) return false;
        if (c != '\\') {
            const std::size_t length = utf8_length(raw, i);
            if (length == 0) return false;
            if (out) out->append(raw.substr(i, length));
            i += length;
            continue;
        }
        if (i + 1 >= raw.size()) return false;
        const char escape = raw[i + 1];
        if (escape != 'u') {
            static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            const std::size_t which = from.find(escape);
            if (which == std::string_view::npos) return false;
            if (out) *out += to[which];
            i += 2;
            continue;
        }
        auto unit = hex4(raw, i + 2);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
        i += 6;
        char32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF) {  // a high surrogate: its low one must follow
            if (i + 1 >= raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return false;
            const auto low = hex4(raw, i + 2);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
        }
        if (out) append_utf8(*out, code);
    }
    return true;
}

// Where the string whose opening quote is at `open` ends (its closing quote), or npos.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string_view::npos;
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text as the JSON reader reads it: names of members as they stand, each string value
// replaced by a stand-in, its offset in the text, in quotes ("17"). A value that is not a JSON
// string ends the text there (the reader then refuses it) and marks it bad; so does a zero byte,
// where the reader stops anyway.
struct StandInText {
    std::string_view text;
    bool bad = false;
};

class StandInIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    StandInIterator(StandInText* source, std::size_t at) : source_(source), at_(at) { settle(); }

    const char& operator*() const {
        return next_ < stand_in_.size() ? stand_in_[next_] : source_->text[at_];
    }
    StandInIterator& operator++() {
        if (next_ < stand_in_.size()) {
            ++next_;
        } else if (source_->text[at_] == '\0') {
            at_ = source_->text.size();
        } else {
            ++at_;
        }
        settle();
        return *this;
    }
    bool operator==(const StandInIterator& other) const {
        return at_ == other.at_ && stand_in_.size() - next_ == other.stand_in_.size() - other.next_;
    }

  private:
    // Sets up what comes next when the text reaches a string that is not a member's name.
    void settle() {
        const std::string_view text = source_->text;
        if (next_ < stand_in_.size() || at_ < verbatim_until_ || at_ >= text.size() ||
            text[at_] != '"')
            return;
        const std::size_t close = closing_quote(text, at_);
        if (close == std::string_view::npos) {
            source_->bad = true;
            at_ = text.size();
            return;
        }
        std::size_t after = close + 1;
        while (after < text.size() && is_json_space(text[after]))
            ++after;
        if (after < text.size() && text[after] == ':') {
            verbatim_until_ = close + 1;  // a member's name: the reader reads it as it stands
            return;
        }
        if (!decode_string(text.substr(at_ + 1, close - at_ - 1), nullptr)) {
            source_->bad = true;
            at_ = text.size();
            return;
        }
        stand_in_ = '"' + std::to_string(at_) + '"';
        next_ = 0;
        at_ = close + 1;
    }

    StandInText* source_;
    std::size_t at_;
    std::size_t verbatim_until_ = 0;
    std::string stand_in_;
    std::size_t next_ = 0;
};

}  // namespace

WipingBuffer::WipingBuffer(WipingBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipingBuffer& WipingBuffer::operator=(WipingBuffer&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void WipingBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) {
        const std::size_t capacity =
            std::max({size_ + bytes.size(), capacity_ * 2, std::size_t{256}});
        auto larger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(larger.get(), bytes_.get(), size_);
        const std::size_t size = size_;
        release();  // the old bytes, wiped
        bytes_ = std::move(larger);
        size_ = size;
        capacity_ = capacity;
    }
    std::memcpy(bytes_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void WipingBuffer::consume(std::size_t count) {
    count = std::min(count, size_);
    if (count == 0) return;
    std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
    explicit_bzero(bytes_.get() + (size_ - count), count);
    size_ -= count;
}

void WipingBuffer::release() {
    if (bytes_) explicit_bzero(bytes_.get(), size_);
    bytes_.reset();
    size_ = capacity_ = 0;
}

json parse_bounded(std::string_view text, bool& too_deep) {
    too_deep = false;
    StandInText source{text};
    // Values nested deeper than the limit are left out as they are read, so nothing deep is
    // ever built (copying or printing one would recurse as deep). A string value is decoded
    // from the text straight into the value the reader made of its stand-in.
    json result = json::parse(
        StandInIterator(&source, 0), StandInIterator(&source, text.size()),
        [&too_deep, &source](int depth, json::parse_event_t event, json& parsed) {
            if (depth > max_nesting) {
                too_deep = true;
                return false;
            }
            if (event == json::parse_event_t::value && parsed.is_string()) {
                std::string& value = parsed.get_ref<std::string&>();
                // Not a stand-in only where a member's name stands in a value's place, which the
                // reader refuses once it reads the colon after it.
                std::size_t open = 0;
                const auto [end, error] =
                    std::from_chars(value.data(), value.data() + value.size(), open);
                const std::size_t close =
                    error == std::errc() && end == value.data() + value.size() &&
                            open < source.text.size() && source.text[open] == '"'
                        ? closing_quote(source.text, open)
                        : std::string_view::npos;
                if (close == std::string_view::npos) {
                    source.bad = true;
                    return true;
                }
                const std::string_view raw = source.text.substr(open + 1, close - open - 1);
                value.clear();
                value.reserve(raw.size());
                if (!decode_string(raw, &value)) source.bad = true;
            }
            return true;
        },
        false);
    if (source.bad && !result.is_discarded()) {
        wipe_strings(result);
        return json(json::value_t::discarded);
    }
    return result;
}

void wipe_strings(json& value) {
    if (value.is_string()) {
        wipe_string(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (json& child : value)
            wipe_strings(child);
    }
}

void append_json_string(WipingBuffer& out, std::string_view text) {
    out.append("\"");
    std::size_t verbatim = 0;  // where the run of bytes that go as they are began
    const auto escape = [&](std::size_t at, std::string_view with) {
        out.append(text.substr(verbatim, at - verbatim));
        out.append(with);
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            escape(at, c == '"' ? "\\\"" : "\\\\");
        } else if (c < 0x20) {
            static constexpr char digits[] = "0123456789abcdef";
            const char code[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
            escape(at, {code, sizeof code});
        } else {
            const std::size_t length = utf8_length(text, at);
            if (length > 0) {
                at += length;
                continue;
            }
            escape(at, "\\ufffd");
        }
        verbatim = ++at;
    }
    out.append(text.substr(verbatim));
    out.append("\"");
}

}  // namespace mavo_ui::automation
