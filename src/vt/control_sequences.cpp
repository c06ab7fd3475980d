// The one place that decides what each control sequence does. A row names what introduces the
// sequence (its private marker and intermediate bytes, as received), its final byte, and the
// screen's step that runs it. A sequence without a row is consumed and changes nothing: for
// example "CSI > 4;1 m" (a key-modifier setting) is not SGR.
#include <array>
#include <cstdint>
#include <string_view>

#include "vt/terminal_screen.hpp"

namespace remote {

struct ControlSequences {
    using S = TerminalScreen;
    using CsiStep = void (S::*)(const vt::Params&);
    using EscStep = void (S::*)(char);

    struct Csi {
        std::string_view prefix;
        char final;
        CsiStep step;
    };
    struct Esc {
        std::string_view prefix;
        char final;  // 0: any final byte (the step reads it)
        EscStep step;
    };

    // clang-format off
    static constexpr Csi csi[] = {
        {"",   '@', &S::insert_characters},        // ICH: n blanks at the cursor, the rest shifts right
        {"",   'A', &S::cursor_up},                // CUU: up n, stopping at the top margin
        {"",   'B', &S::cursor_down},              // CUD: down n, stopping at the bottom margin
        {"",   'C', &S::cursor_forward},           // CUF: right n
        {"",   'D', &S::cursor_backward},          // CUB: left n
        {"",   'E', &S::cursor_next_line},         // CNL: down n, to column 1
        {"",   'F', &S::cursor_previous_line},     // CPL: up n, to column 1
        {"",   'G', &S::cursor_column_absolute},   // CHA: to column n
        {"",   'H', &S::cursor_position},          // CUP: to row;column (inside the region under DECOM)
        {"",   'I', &S::tab_forward_n},            // CHT: forward n tab stops
        {"",   'J', &S::erase_display},            // ED: 0 below, 1 above, 2 all (with the pen's background); 3 the history
        {"?",  'J', &S::erase_display_selective},  // DECSED: as ED, sparing DECSCA-protected cells
        {"",   'K', &S::erase_line},               // EL: 0 right of the cursor, 1 left, 2 the whole line
        {"?",  'K', &S::erase_line_selective},     // DECSEL: as EL, sparing DECSCA-protected cells
        {"",   'L', &S::insert_lines},             // IL: n blank lines at the cursor, inside the region
        {"",   'M', &S::delete_lines},             // DL: n lines deleted at the cursor, inside the region
        {"",   'P', &S::delete_characters},        // DCH: n cells deleted at the cursor, blanks come in at the right
        {"",   'S', &S::scroll_up},                // SU: the region scrolls up n lines
        {"",   'T', &S::scroll_down},              // SD: the region scrolls down n lines
        {"",   'X', &S::erase_characters},         // ECH: n cells from the cursor become blank
        {"",   'Z', &S::tab_backward_n},           // CBT: back n tab stops
        {"",   '`', &S::cursor_column_absolute},   // HPA: to column n
        {"",   'a', &S::cursor_column_relative},   // HPR: right n
        {"",   'b', &S::repeat_character},         // REP: the last printed character n more times
        {"",   'c', &S::primary_attributes},       // DA1: reply "CSI ? 62 ; 22 c"
        {">",  'c', &S::secondary_attributes},     // DA2: reply "CSI > 1 ; 10 ; 0 c"
        {"",   'd', &S::cursor_row_absolute},      // VPA: to row n
        {"",   'e', &S::cursor_row_relative},      // VPR: down n
        {"",   'f', &S::cursor_position},          // HVP: as CUP
        {"",   'g', &S::clear_tab_stops},          // TBC: 0 the stop at the cursor, 3 every stop
        {"",   'h', &S::set_ansi_modes},           // SM: IRM (4)
        {"?",  'h', &S::set_dec_modes},            // DECSET: 1 6 7 25 47 66 1000 1002 1003 1004 1006 1047 1048 1049 2004
        {"",   'l', &S::reset_ansi_modes},         // RM
        {"?",  'l', &S::reset_dec_modes},          // DECRST
        {"",   'm', &S::select_graphic_rendition}, // SGR: attributes and colours; 38/48/58 read as one unit
        {"",   'n', &S::device_status},            // DSR: 5 reply "CSI 0 n", 6 reply "CSI row ; column R"
        {"?",  'n', &S::dec_device_status},        // DECXCPR: 6 reply "CSI ? row ; column ; 1 R"
        {"!",  'p', &S::soft_reset},               // DECSTR: modes, pen, region and character sets to their defaults
        {"\"", 'q', &S::select_protection},        // DECSCA: 1 protects what is printed next from DECSED/DECSEL
        {" ",  'q', &S::ignore},                   // DECSCUSR: the cursor is always a block
        {"",   'r', &S::set_scrolling_region},     // DECSTBM: the region top;bottom, cursor home
        {"",   's', &S::save_cursor_csi},          // SCOSC: as DECSC
        {"",   't', &S::ignore},                   // XTWINOPS: the window is not the remote program's
        {"",   'u', &S::restore_cursor_csi},       // SCORC: as DECRC
    };

    static constexpr Esc esc[] = {
        {"",  '7',  &S::esc_save_cursor},          // DECSC: cursor, pen, DECOM and character sets
        {"",  '8',  &S::esc_restore_cursor},       // DECRC
        {"",  'D',  &S::esc_index},                // IND: down one, scrolling the region at its bottom
        {"",  'E',  &S::esc_next_line},            // NEL: IND to column 1
        {"",  'H',  &S::esc_tab_set},              // HTS: a tab stop at the cursor
        {"",  'M',  &S::esc_reverse_index},        // RI: up one, scrolling the region down at its top
        {"",  'N',  &S::esc_single_shift_g2},      // SS2: the next character from G2
        {"",  'O',  &S::esc_single_shift_g3},      // SS3: the next character from G3
        {"",  'c',  &S::esc_full_reset},           // RIS: everything to its power-on state
        {"",  'n',  &S::esc_lock_shift_g2},        // LS2: G2 prints
        {"",  'o',  &S::esc_lock_shift_g3},        // LS3: G3 prints
        {"",  '=',  &S::esc_keypad_application},   // DECKPAM: the keypad sends ESC O sequences
        {"",  '>',  &S::esc_keypad_numeric},       // DECKPNM: the keypad sends what its keys show
        {"",  '\\', &S::esc_ignore},               // ST: ends a string; nothing of its own
        {"#", '8',  &S::esc_alignment_test},       // DECALN: the screen filled with E
        {"(", 0,    &S::esc_designate_g0},         // SCS G0: B ASCII, 0 DEC special graphics, A British
        {")", 0,    &S::esc_designate_g1},         // SCS G1
        {"*", 0,    &S::esc_designate_g2},         // SCS G2
        {"+", 0,    &S::esc_designate_g3},         // SCS G3
    };
    // clang-format on

    static CsiStep find_csi(std::string_view prefix, char final);
    static EscStep find_esc(std::string_view prefix, char final);
};

namespace {

using Csi = ControlSequences::Csi;
using Esc = ControlSequences::Esc;

// The prefixes the CSI rows use, "" first.
constexpr std::size_t max_prefixes = 8;
struct Prefixes {
    std::array<std::string_view, max_prefixes> list{};
    std::size_t count = 0;
};
constexpr Prefixes csi_prefixes() {
    Prefixes prefixes;
    prefixes.list[prefixes.count++] = "";
    for (const Csi& rule : ControlSequences::csi) {
        bool seen = false;
        for (std::size_t i = 0; i < prefixes.count; ++i)
            seen = seen || prefixes.list[i] == rule.prefix;
        if (!seen) prefixes.list[prefixes.count++] = rule.prefix;
    }
    return prefixes;
}
constexpr Prefixes prefixes = csi_prefixes();

// Row of the CSI table by prefix and final byte (0x40–0x7E), plus one; 0 for none.
using CsiIndex = std::array<std::array<std::uint8_t, 64>, max_prefixes>;
constexpr CsiIndex build_csi_index() {
    static_assert(std::size(ControlSequences::csi) < 255);
    CsiIndex index{};
    for (std::size_t row = 0; row < std::size(ControlSequences::csi); ++row) {
        const Csi& rule = ControlSequences::csi[row];
        std::size_t p = 0;
        while (prefixes.list[p] != rule.prefix)
            ++p;
        index[p][static_cast<unsigned char>(rule.final) - 0x40] =
            static_cast<std::uint8_t>(row + 1);
    }
    return index;
}
constexpr CsiIndex csi_index = build_csi_index();

}  // namespace

ControlSequences::CsiStep ControlSequences::find_csi(std::string_view prefix, char final) {
    const auto byte = static_cast<unsigned char>(final);
    if (byte < 0x40 || byte > 0x7E) return nullptr;
    if (prefix.empty()) {  // most sequences
        const std::uint8_t row = csi_index[0][byte - 0x40];
        return row == 0 ? nullptr : csi[row - 1].step;
    }
    for (std::size_t p = 1; p < prefixes.count; ++p) {
        if (prefixes.list[p] != prefix) continue;
        const std::uint8_t row = csi_index[p][byte - 0x40];
        return row == 0 ? nullptr : csi[row - 1].step;
    }
    return nullptr;
}

ControlSequences::EscStep ControlSequences::find_esc(std::string_view prefix, char final) {
    for (const Esc& rule : esc) {
        if (rule.prefix == prefix && (rule.final == final || rule.final == 0)) return rule.step;
    }
    return nullptr;
}

void TerminalScreen::csi_dispatch(const vt::Params& params, std::string_view intermediates,
                                  char final) {
    if (const auto step = ControlSequences::find_csi(intermediates, final)) (this->*step)(params);
}

void TerminalScreen::esc_dispatch(std::string_view intermediates, char final) {
    if (const auto step = ControlSequences::find_esc(intermediates, final)) (this->*step)(final);
}

}  // namespace remote
