#include "vt/terminal_view.hpp"

namespace remote {
namespace {

namespace ui = platform::ui;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

ui::Color run_color(const ui::TerminalPalette& palette, TermColor color) {
    return color.is_default() ? palette.foreground
                              : palette.indexed[std::min<int>(color.index(), 15)];
}

}  // namespace

std::vector<TerminalRun> terminal_runs(std::span<const TermCell> row) {
    std::vector<TerminalRun> runs;
    for (std::size_t c = 0; c < row.size(); ++c) {
        const TermCell& cell = row[c];
        if (runs.empty() || runs.back().foreground != cell.foreground ||
            runs.back().bold != cell.bold) {
            runs.push_back({c, 0, cell.foreground, cell.bold, {}});
        }
        TerminalRun& run = runs.back();
        ++run.length;
        append_utf8(run.text, cell.character);
    }
    return runs;
}

void paint_terminal(ui::Scene& scene, const ui::TextRenderer& monospace, ui::Rect area,
                    const TerminalScreen* screen) {
    namespace m = terminal_metrics;
    const ui::TerminalPalette& palette = ui::TerminalPalette::dark();
    scene.fill_rect(area, palette.background);
    if (!screen) return;
    scene.push_clip(area);
    const float left = area.x + m::inset;
    const float top = area.y + m::inset;
    for (std::size_t r = 0; r < screen->height(); ++r) {
        const float y = top + m::line_height * static_cast<float>(r);
        for (const TerminalRun& run : terminal_runs(screen->row(r))) {
            const float x = left + m::cell_advance * static_cast<float>(run.column);
            monospace.draw_text_weighted(scene, run.text, run_color(palette, run.foreground),
                                         {x, y}, run.bold ? 3 : 0, m::text_size);
        }
    }
    scene.fill_rect({left + m::cell_advance * static_cast<float>(screen->cursor_column()),
                     top + m::line_height * static_cast<float>(screen->cursor_row()),
                     m::cursor_width, m::cursor_height},
                    palette.foreground.with_alpha(palette.foreground.a * m::cursor_opacity));
    scene.pop();
}

std::optional<std::string> terminal_key_bytes(const ui::KeyEvent& key) {
    if (!key.pressed) return std::nullopt;
    const auto text_or_nothing = [&]() -> std::optional<std::string> {
        if (key.text.empty()) return std::nullopt;
        return key.text;
    };
    if (const ui::NamedKey* named = key.named()) {
        switch (*named) {
            case ui::NamedKey::Enter:
                return "\r";
            case ui::NamedKey::Tab:
                return "\t";
            case ui::NamedKey::Space:
                return " ";
            case ui::NamedKey::ArrowUp:
                return "\x1b[A";
            case ui::NamedKey::ArrowDown:
                return "\x1b[B";
            case ui::NamedKey::ArrowRight:
                return "\x1b[C";
            case ui::NamedKey::ArrowLeft:
                return "\x1b[D";
            case ui::NamedKey::Home:
                return "\x1b[H";
            case ui::NamedKey::End:
                return "\x1b[F";
            case ui::NamedKey::Backspace:
                return "\x7f";
            case ui::NamedKey::Delete:
                return "\x1b[3~";
            case ui::NamedKey::Escape:
                return "\x1b";
            default:
                return text_or_nothing();
        }
    }
    if (const std::string* character = key.character()) {
        if (key.modifiers.control && character->size() == 1) {
            const char c = (*character)[0];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                const char upper = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
                return std::string(1, static_cast<char>(upper - 64));
            }
        }
        if (!key.text.empty()) return key.text;
        if (!character->empty()) return *character;
        return std::nullopt;
    }
    return text_or_nothing();  // text an input method produced
}

}  // namespace remote
