// A DEC/ANSI escape-sequence parser with UTF-8 decoding. It turns a byte stream into calls on a
// handler, in stream order:
//
//   print(char32_t)              a printable character (invalid UTF-8 prints U+FFFD; DEL is
//                                dropped)
//   print_ascii(string_view)     a run of printable ASCII (0x20–0x7E), the common case
//   execute(char32_t)            a C0 control, or a C1 control that arrived UTF-8 encoded
//   csi_dispatch(params, intermediates, final)
//   esc_dispatch(intermediates, final), osc_dispatch(bytes), dcs_hook/put/unhook
//
// State is kept between chunks, so a sequence or a character split across two chunks behaves
// as if it had arrived whole. Raw bytes 0x80–0x9F are not 8-bit controls here: in text they are
// invalid UTF-8.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace remote::vt {

// The numeric parameters of a CSI or DCS sequence: at most 32 values, each capped at 65535, in
// groups (a parameter and the sub-parameters that followed it after ':').
class Params {
  public:
    static constexpr std::size_t max_values = 32;

    std::size_t size() const { return groups_; }  // number of groups
    bool empty() const { return groups_ == 0; }
    // The first value of group `i`.
    std::uint16_t first(std::size_t i) const { return values_[group_start_[i]]; }
    // All values of group `i`.
    std::span<const std::uint16_t> group(std::size_t i) const {
        const std::size_t end = i + 1 < groups_ ? group_start_[i + 1] : count_;
        return {values_.data() + group_start_[i], end - group_start_[i]};
    }
    // More values arrived than were kept.
    bool overflowed() const { return overflowed_; }

    void clear() {
        count_ = groups_ = 0;
        overflowed_ = false;
    }
    // Appends a value: as a new group, or (`sub`) to the current one.
    void push(std::uint16_t value, bool sub) {
        if (count_ == max_values) {
            overflowed_ = true;
            return;
        }
        if (!sub || groups_ == 0) group_start_[groups_++] = static_cast<std::uint8_t>(count_);
        values_[count_++] = value;
    }

  private:
    std::array<std::uint16_t, max_values> values_{};
    std::array<std::uint8_t, max_values> group_start_{};
    std::size_t count_ = 0;
    std::size_t groups_ = 0;
    bool overflowed_ = false;
};

class Parser {
  public:
    static constexpr std::size_t max_intermediates = 2;
    static constexpr std::size_t osc_capacity = 1024;

    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
        Count,
    };

    enum class Action : std::uint8_t {
        None,     // stay, do nothing
        Ignore,   // consume the byte
        Print,    // printable ASCII (ground)
        Execute,  // a C0 control
        Collect,  // an intermediate or private-marker byte
        Param,    // a digit, ';' or ':'
        EscDispatch,
        CsiDispatch,
        Put,        // a byte of a DCS string
        OscPut,     // a byte of an OSC string
        Utf8,       // a byte of a multi-byte character (ground)
        Reprocess,  // leave for ground and handle the byte there
    };

    struct Transition {
        Action action = Action::Ignore;
        State next = State::Ground;
    };

    State state() const { return state_; }
    // Whether the OSC string being dispatched ended with BEL rather than ST (replies to a query
    // end the way the query did).
    bool osc_ended_by_bel() const { return osc_bel_; }

    template <class Handler>
    void feed(std::span<const std::uint8_t> bytes, Handler& handler);

  private:
    template <class Handler>
    void step(std::uint8_t byte, Handler& handler);
    template <class Handler>
    void enter(State next, Handler& handler);
    template <class Handler>
    void decode_utf8(std::uint8_t byte, Handler& handler);
    template <class Handler>
    void emit(char32_t code_point, Handler& handler);
    void param_byte(std::uint8_t byte);
    std::string_view intermediates() const {
        return {reinterpret_cast<const char*>(intermediates_.data()), intermediate_count_};
    }
    void finish_params();

    State state_ = State::Ground;
    Params params_;
    std::uint32_t param_ = 0;
    bool param_started_ = false;
    bool param_is_sub_ = false;
    std::array<std::uint8_t, max_intermediates> intermediates_{};
    std::size_t intermediate_count_ = 0;
    bool intermediates_overflowed_ = false;
    std::array<std::uint8_t, osc_capacity> osc_{};
    std::size_t osc_length_ = 0;
    bool osc_bel_ = false;
    // UTF-8 in progress: the code point so far, how many continuation bytes are still due, and
    // the range the next one must fall in (narrower after some lead bytes, against overlong
    // forms, surrogates and values past U+10FFFF).
    char32_t code_point_ = 0;
    std::uint8_t needed_ = 0;
    std::uint8_t lower_ = 0x80;
    std::uint8_t upper_ = 0xBF;
};

namespace detail {

using State = Parser::State;
using Action = Parser::Action;
using Transition = Parser::Transition;

constexpr std::size_t state_count = static_cast<std::size_t>(State::Count);
using Table = std::array<std::array<Transition, 256>, state_count>;

// The transitions, state by state, as byte ranges. Later rules override earlier ones.
constexpr Table build_table() {
    Table table{};
    const auto set = [&](State state, unsigned from, unsigned to, Action action, State next) {
        for (unsigned b = from; b <= to; ++b)
            table[static_cast<std::size_t>(state)][b] = {action, next};
    };
    const auto stay = [&](State state, unsigned from, unsigned to, Action action) {
        set(state, from, to, action, state);
    };
    // C0 controls, except ESC, CAN and SUB, run without leaving the sequence.
    const auto controls = [&](State state) {
        stay(state, 0x00, 0x17, Action::Execute);
        stay(state, 0x19, 0x19, Action::Execute);
        stay(state, 0x1C, 0x1F, Action::Execute);
    };
    // From anywhere: CAN and SUB cancel, ESC starts over.
    const auto anywhere = [&](State state) {
        set(state, 0x18, 0x18, Action::Execute, State::Ground);
        set(state, 0x1A, 0x1A, Action::Execute, State::Ground);
        set(state, 0x1B, 0x1B, Action::None, State::Escape);
    };

    // Ground.
    controls(State::Ground);
    anywhere(State::Ground);
    stay(State::Ground, 0x20, 0x7E, Action::Print);
    stay(State::Ground, 0x7F, 0x7F, Action::Ignore);  // DEL is padding, never a character
    stay(State::Ground, 0x80, 0xFF, Action::Utf8);

    // Escape: a final byte ends it; '[', ']', 'P', 'X', '^', '_' open the longer forms.
    for (State s : {State::Escape, State::EscapeIntermediate}) {
        controls(s);
        stay(s, 0x7F, 0x7F, Action::Ignore);
        set(s, 0x20, 0x2F, Action::Collect, State::EscapeIntermediate);
        set(s, 0x30, 0x7E, Action::EscDispatch, State::Ground);
        set(s, 0x80, 0xFF, Action::Reprocess, State::Ground);  // not an escape after all
        anywhere(s);
    }
    set(State::Escape, 0x5B, 0x5B, Action::None, State::CsiEntry);
    set(State::Escape, 0x5D, 0x5D, Action::None, State::OscString);
    set(State::Escape, 0x50, 0x50, Action::None, State::DcsEntry);
    set(State::Escape, 0x58, 0x58, Action::None, State::SosPmApcString);
    set(State::Escape, 0x5E, 0x5F, Action::None, State::SosPmApcString);

    // CSI and DCS headers: parameters, then intermediates, then the final byte. Private markers
    // ('<' to '?') are collected at the start and spoil the sequence anywhere else.
    const auto header = [&](State entry, State param, State intermediate, State ignore) {
        set(entry, 0x20, 0x2F, Action::Collect, intermediate);
        set(entry, 0x30, 0x3B, Action::Param, param);
        set(entry, 0x3C, 0x3F, Action::Collect, param);
        set(param, 0x20, 0x2F, Action::Collect, intermediate);
        stay(param, 0x30, 0x3B, Action::Param);
        set(param, 0x3C, 0x3F, Action::Ignore, ignore);
        stay(intermediate, 0x20, 0x2F, Action::Collect);
        set(intermediate, 0x30, 0x3F, Action::Ignore, ignore);
    };

    // CSI: the final byte dispatches; a spoilt sequence is consumed up to its final byte.
    for (State s : {State::CsiEntry, State::CsiParam, State::CsiIntermediate, State::CsiIgnore}) {
        controls(s);
        stay(s, 0x7F, 0x7F, Action::Ignore);
        set(s, 0x80, 0xFF, Action::Ignore, State::CsiIgnore);
        set(s, 0x40, 0x7E, Action::CsiDispatch, State::Ground);
        anywhere(s);
    }
    header(State::CsiEntry, State::CsiParam, State::CsiIntermediate, State::CsiIgnore);
    stay(State::CsiIgnore, 0x20, 0x3F, Action::Ignore);
    set(State::CsiIgnore, 0x40, 0x7E, Action::Ignore, State::Ground);

    // DCS: the final byte opens a string passed through until ST, CAN or SUB.
    for (State s : {State::DcsEntry, State::DcsParam, State::DcsIntermediate, State::DcsIgnore}) {
        stay(s, 0x00, 0x1F, Action::Ignore);
        stay(s, 0x7F, 0x7F, Action::Ignore);
        set(s, 0x80, 0xFF, Action::Ignore, State::DcsIgnore);
        set(s, 0x40, 0x7E, Action::None, State::DcsPassthrough);
        anywhere(s);
    }
    header(State::DcsEntry, State::DcsParam, State::DcsIntermediate, State::DcsIgnore);
    stay(State::DcsIgnore, 0x20, 0x7E, Action::Ignore);
    stay(State::DcsPassthrough, 0x00, 0xFF, Action::Put);
    stay(State::DcsPassthrough, 0x7F, 0x7F, Action::Ignore);
    anywhere(State::DcsPassthrough);
    anywhere(State::DcsIgnore);

    // OSC: a string ended by BEL or ST (ESC \).
    stay(State::OscString, 0x00, 0xFF, Action::OscPut);
    stay(State::OscString, 0x00, 0x1F, Action::Ignore);
    set(State::OscString, 0x07, 0x07, Action::None, State::Ground);
    anywhere(State::OscString);

    // SOS, PM, APC: strings nobody reads.
    stay(State::SosPmApcString, 0x00, 0xFF, Action::Ignore);
    anywhere(State::SosPmApcString);
    return table;
}

inline constexpr Table table = build_table();

// Printable ASCII, the bytes the ground state prints in runs.
constexpr bool printable_ascii(std::uint8_t byte) {
    return byte >= 0x20 && byte <= 0x7E;
}

}  // namespace detail

template <class Handler>
void Parser::feed(std::span<const std::uint8_t> bytes, Handler& handler) {
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* const end = at + bytes.size();
    while (at < end) {
        // The common paths, taken without the table: runs of printable ASCII, the start of a
        // CSI sequence from the ground state, and runs of parameter digits.
        if (state_ == State::Ground && needed_ == 0) {
            if (detail::printable_ascii(*at)) {
                const std::uint8_t* run_end = at + 1;
                while (run_end < end && detail::printable_ascii(*run_end))
                    ++run_end;
                handler.print_ascii(std::string_view(reinterpret_cast<const char*>(at),
                                                     static_cast<std::size_t>(run_end - at)));
                at = run_end;
                continue;
            }
            if (*at == 0x1B && at + 1 < end && at[1] == '[') {
                enter(State::CsiEntry, handler);
                at += 2;
                continue;
            }
        } else if ((state_ == State::CsiParam || state_ == State::CsiEntry) && *at >= '0' &&
                   *at <= '9') {
            std::uint32_t value = param_;
            do {
                value = std::min<std::uint32_t>(value * 10 + (*at++ - '0'), 65535);
            } while (at < end && *at >= '0' && *at <= '9');
            param_ = value;
            param_started_ = true;
            state_ = State::CsiParam;
            continue;
        }
        step(*at++, handler);
    }
}

template <class Handler>
void Parser::step(std::uint8_t byte, Handler& handler) {
    // A multi-byte character cut short by anything but a continuation byte is one U+FFFD, and
    // the byte is then taken on its own.
    if (needed_ != 0 && (byte < lower_ || byte > upper_)) {
        needed_ = 0;
        emit(U'\uFFFD', handler);
    }
    const Transition transition = detail::table[static_cast<std::size_t>(state_)][byte];
    if (state_ == State::OscString) osc_bel_ = byte == 0x07;
    switch (transition.action) {
        case Action::None:
        case Action::Ignore:
            break;
        case Action::Print:
            handler.print(static_cast<char32_t>(byte));
            break;
        case Action::Execute:
            handler.execute(static_cast<char32_t>(byte));
            break;
        case Action::Collect:
            if (intermediate_count_ < max_intermediates) {
                intermediates_[intermediate_count_++] = byte;
            } else {
                intermediates_overflowed_ = true;
            }
            break;
        case Action::Param:
            param_byte(byte);
            break;
        case Action::EscDispatch:
            // A sequence with more intermediates than are kept is not one we know.
            if (!intermediates_overflowed_)
                handler.esc_dispatch(intermediates(), static_cast<char>(byte));
            break;
        case Action::CsiDispatch:
            finish_params();
            if (!intermediates_overflowed_)
                handler.csi_dispatch(params_, intermediates(), static_cast<char>(byte));
            break;
        case Action::Put:
            handler.dcs_put(byte);
            break;
        case Action::OscPut:
            if (osc_length_ < osc_capacity) osc_[osc_length_++] = byte;
            break;
        case Action::Utf8:
            decode_utf8(byte, handler);
            return;
        case Action::Reprocess:
            enter(State::Ground, handler);
            step(byte, handler);
            return;
    }
    if (transition.next != state_) {
        enter(transition.next, handler);
        // The byte that ended a DCS header is its final byte: the hook needs it.
        if (state_ == State::DcsPassthrough) {
            finish_params();
            handler.dcs_hook(params_, intermediates(), static_cast<char>(byte));
        }
    }
}

template <class Handler>
void Parser::enter(State next, Handler& handler) {
    if (state_ == State::OscString) {
        handler.osc_dispatch(std::span<const std::uint8_t>(osc_.data(), osc_length_));
    } else if (state_ == State::DcsPassthrough) {
        handler.dcs_unhook();
    }
    state_ = next;
    switch (next) {
        case State::Escape:
        case State::CsiEntry:
        case State::DcsEntry:
            params_.clear();
            param_ = 0;
            param_started_ = false;
            param_is_sub_ = false;
            intermediate_count_ = 0;
            intermediates_overflowed_ = false;
            break;
        case State::OscString:
            osc_length_ = 0;
            break;
        default:
            break;
    }
}

template <class Handler>
void Parser::decode_utf8(std::uint8_t byte, Handler& handler) {
    if (needed_ == 0) {
        lower_ = 0x80;
        upper_ = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed_ = 1;
            code_point_ = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            needed_ = 2;
            code_point_ = byte & 0x0F;
            if (byte == 0xE0) lower_ = 0xA0;  // no overlong forms
            if (byte == 0xED) upper_ = 0x9F;  // no surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            needed_ = 3;
            code_point_ = byte & 0x07;
            if (byte == 0xF0) lower_ = 0x90;  // no overlong forms
            if (byte == 0xF4) upper_ = 0x8F;  // nothing past U+10FFFF
        } else {
            emit(U'\uFFFD', handler);  // a continuation byte, or a byte UTF-8 never uses
        }
        return;
    }
    // `step` has checked the range.
    code_point_ = (code_point_ << 6) | (byte & 0x3F);
    lower_ = 0x80;
    upper_ = 0xBF;
    if (--needed_ == 0) emit(code_point_, handler);
}

template <class Handler>
void Parser::emit(char32_t code_point, Handler& handler) {
    if (code_point >= 0x80 && code_point <= 0x9F) {
        handler.execute(code_point);
    } else {
        handler.print(code_point);
    }
}

inline void Parser::param_byte(std::uint8_t byte) {
    if (byte == ';' || byte == ':') {
        params_.push(static_cast<std::uint16_t>(param_), param_is_sub_);
        param_is_sub_ = byte == ':';
        param_ = 0;
        param_started_ = false;
        return;
    }
    param_ = param_ * 10 + (byte - '0');
    if (param_ > 65535) param_ = 65535;
    param_started_ = true;
}

inline void Parser::finish_params() {
    // The parameter being read when the sequence ended counts, even when empty.
    params_.push(static_cast<std::uint16_t>(param_), param_is_sub_);
    param_ = 0;
    param_started_ = false;
    param_is_sub_ = false;
}

}  // namespace remote::vt
