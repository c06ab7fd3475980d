/*
 * Keeps one line of UTF-8 text with two byte offsets, caret_ and anchor_; the selection is what
 * lies between them. Events enter through handle_event(): keys edit or move the caret, while
 * pointer presses and moves place it through caret_at(). Typed and pasted text passes through
 * insert() and append_line(), which clean it and hold it to max_bytes. draw() also updates
 * scroll_, which caret_at() reads to place the next click. In a hidden field shown() puts bullets
 * in place of the text, and shown_offset() translates byte offsets to match.
 */
#include "toolkit/ui/widgets/text_input.hpp"

#include <glib.h>

#include <string.h>

#include <algorithm>

#include "toolkit/ui/style.hpp"
#include "toolkit/ui/widgets/clipboard.hpp"

namespace mavo_ui {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so a character starts at any byte that fails
// this test.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes from 0x80 up count as part of a word, which keeps accented and non-Latin letters together;
// non-ASCII punctuation is included as well.
bool is_word_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || g_ascii_isalnum(static_cast<gchar>(c)) || c == '_';
}

// Appends `typed` to `out` as one line of well-formed UTF-8 (ill-formed bytes as U+FFFD, line
// breaks and tabs as spaces, other control characters left out), stopping before the first
// character that would take `out` past `limit` bytes. It makes no copy of its own: a hidden
// field's text goes straight from the caller into storage that is wiped.
void append_line(std::string& out, std::string_view typed, std::size_t limit) {
    for (std::size_t at = 0; at < typed.size();) {
        const auto byte = static_cast<unsigned char>(typed[at]);
        // The number of input bytes used up. `piece` stays empty for a dropped control character,
        // which still advances by this one byte.
        std::size_t length = 1;
        std::string_view piece;
        if (byte < 0x80) {
            if (byte == '\n' || byte == '\r' || byte == '\t') {
                piece = " ";
            } else if (byte >= 0x20 && byte != 0x7F) {
                piece = typed.substr(at, 1);
            }
        } else if (const gunichar c = g_utf8_get_char_validated(
                       typed.data() + at, static_cast<gssize>(typed.size() - at));
                   c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            // The two values tested above mean an ill-formed and a cut-off sequence. One byte is
            // used up at a time, so the scan picks up again at the next possible character.
            piece = "\xEF\xBF\xBD";  // U+FFFD
        } else {
            length = static_cast<std::size_t>(g_utf8_skip[byte]);
            piece = typed.substr(at, length);
        }
        // Tests the whole piece, so a character is never split: with 9 of 10 bytes used, a
        // two-byte letter ends the copy.
        if (out.size() + piece.size() > limit) break;
        out.append(piece);
        at += length;
    }
}

// One bullet (U+2022) per character.
constexpr std::string_view bullet = "\u2022";

std::size_t characters_in(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

void wipe_string(std::string& text) {
    // Covers the whole capacity, because deleted characters can linger past the current size.
    // Unlike memset, explicit_bzero is not optimised away.
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace

void TextInput::set_hidden(bool hidden) {
    hidden_ = hidden;
    // Room for the longest text from the start, so that editing never leaves a copy behind in
    // memory the string gave up.
    if (hidden_) text_.reserve(max_bytes + 8);
}

void TextInput::wipe() {
    wipe_string(text_);
    // The offsets must go back to 0 with the text, or they would point past its end.
    caret_ = anchor_ = 0;
    scroll_ = 0;
    dragging_ = false;
}

// Anything measured or drawn uses this string, so offsets into text_ must pass through
// shown_offset() before they are used with it.
std::string TextInput::shown() const {
    if (!hidden_) return text_;
    std::string bullets;
    const std::size_t count = characters_in(text_);
    bullets.reserve(count * bullet.size());
    for (std::size_t i = 0; i < count; ++i)
        bullets += bullet;
    return bullets;
}

std::size_t TextInput::shown_offset(std::size_t byte_offset) const {
    if (!hidden_) return byte_offset;
    // A bullet takes three bytes. In a text of a one-byte, a two-byte and a one-byte character,
    // offset 3 follows two characters and becomes 6.
    return characters_in(std::string_view(text_).substr(0, byte_offset)) * bullet.size();
}

TextInput TextInput::with_placeholder(std::string placeholder) {
    return TextInput(std::move(placeholder));
}

TextInput TextInput::local() {
    return TextInput(std::string());
}

// `text` must not view this field's own storage, which is emptied before the new text is read. The
// caret ends up after the last character with nothing selected.
void TextInput::set_text(std::string_view text) {
    // A hidden field's storage has room for the longest text (set_hidden): the old text is
    // wiped and the new one cleaned straight into it.
    if (hidden_)
        wipe_string(text_);
    else
        text_.clear();
    append_line(text_, text, max_bytes);
    caret_ = anchor_ = text_.size();
}

void TextInput::set_cursor_pos(std::size_t byte_offset) {
    std::size_t at = std::min(byte_offset, text_.size());
    // Steps back to the start of a character when the offset falls inside one, so that later edits
    // cannot split it.
    while (at > 0 && at < text_.size() && is_continuation(text_[at]))
        --at;
    caret_ = anchor_ = at;
}

// The caret lies before the anchor after selecting leftwards, so the two are put in order here.
// Equal ends mean no selection.
std::pair<std::size_t, std::size_t> TextInput::selection() const {
    return {std::min(anchor_, caret_), std::max(anchor_, caret_)};
}

std::string TextInput::selected_text() const {
    const auto [first, second] = selection();
    return text_.substr(first, second - first);
}

// Steps over a whole character: from the end of a two-byte letter it goes back two bytes. At 0 it
// stays.
std::size_t TextInput::previous_boundary(std::size_t from) const {
    if (from == 0) return 0;
    std::size_t at = from - 1;
    while (at > 0 && is_continuation(text_[at]))
        --at;
    return at;
}

std::size_t TextInput::next_boundary(std::size_t from) const {
    if (from >= text_.size()) return text_.size();
    std::size_t at = from + 1;
    while (at < text_.size() && is_continuation(text_[at]))
        ++at;
    return at;
}

// Skips separators first and then the word: in "foo bar" followed by two spaces, it goes from 9 to
// 7 and then to 4.
std::size_t TextInput::previous_word(std::size_t from) const {
    if (hidden_) return 0;  // word edges would tell where the hidden text has spaces
    std::size_t at = from;
    while (at > 0 && !is_word_byte(text_[at - 1]))
        at = previous_boundary(at);
    while (at > 0 && is_word_byte(text_[at - 1]))
        at = previous_boundary(at);
    return at;
}

// Stops at the end of the next word, not at its start: from 3 in "foo bar" it goes to 7. A hidden
// field jumps to the end for the same reason as above.
std::size_t TextInput::next_word(std::size_t from) const {
    if (hidden_) return text_.size();
    std::size_t at = from;
    while (at < text_.size() && !is_word_byte(text_[at]))
        at = next_boundary(at);
    while (at < text_.size() && is_word_byte(text_[at]))
        at = next_boundary(at);
    return at;
}

// Leaving the anchor where it is makes or changes a selection. `to` has to be a character
// boundary, as nothing is checked here.
void TextInput::move_caret(std::size_t to, bool extend) {
    caret_ = to;
    if (!extend) anchor_ = to;
}

// The result tells Backspace and Delete whether a selection was removed; if not, they remove a
// character or word instead.
bool TextInput::erase_selection() {
    const auto [first, second] = selection();
    if (first == second) return false;
    text_.erase(first, second - first);
    caret_ = anchor_ = first;
    return true;
}

void TextInput::insert(std::string_view typed) {
    // Done before the room is worked out, so the replaced bytes count as free. The selection goes
    // even when `typed` is empty.
    erase_selection();
    // The std::min keeps the unsigned subtraction from wrapping if the text is ever longer than
    // max_bytes.
    const std::size_t room = max_bytes - std::min(max_bytes, text_.size());
    std::string line;
    // Room for the cleaned text from the start (each byte at most U+FFFD's three), so that no
    // copy is left behind as it grows.
    if (hidden_) line.reserve(std::min(room, typed.size() * 3));
    append_line(line, typed, room);
    text_.insert(caret_, line);
    caret_ = anchor_ = caret_ + line.size();
    if (hidden_) wipe_string(line);
}

// The editing shortcut a key names: its character on Latin layouts, its physical key elsewhere
// (Control+С on a Russian layout still copies).
char TextInput::shortcut_letter(const KeyEvent& key) {
    const std::string* character = key.character();
    if (character && character->size() == 1 && g_ascii_isalpha((*character)[0])) {
        return g_ascii_tolower((*character)[0]);
    }
    // "KeyC" gives 'c'. The 0 returned otherwise matches no shortcut.
    if (key.code.size() == 4 && key.code.starts_with("Key")) return g_ascii_tolower(key.code[3]);
    return 0;
}

// Returns true when the field used the key, and false to leave it to the caller. Named keys are
// tried first, then shortcuts, then the text the key types.
bool TextInput::handle_key(const KeyEvent& key) {
    if (!key.pressed) return false;
    const Modifiers& mods = key.modifiers;
    // Control with AltGr is how some layouts type characters; only plain Control is a shortcut.
    const bool shortcut = (mods.control && !mods.alt_graph) || mods.super;

    if (const NamedKey* named = key.named()) {
        const bool has_selection = caret_ != anchor_;
        switch (*named) {
            case NamedKey::Backspace:
                if (!erase_selection()) {
                    const std::size_t from =
                        mods.control ? previous_word(caret_) : previous_boundary(caret_);
                    text_.erase(from, caret_ - from);
                    caret_ = anchor_ = from;
                }
                return true;
            case NamedKey::Delete:
                if (mods.shift && !mods.control && has_selection) {  // Shift+Delete cuts
                    // A hidden field still loses the selection, but its text never reaches the
                    // clipboard.
                    if (!hidden_) clipboard().set(selected_text());
                    erase_selection();
                } else if (!erase_selection()) {
                    const std::size_t to = mods.control ? next_word(caret_) : next_boundary(caret_);
                    // What follows the caret is removed, so the caret and the equal anchor stay
                    // valid.
                    text_.erase(caret_, to - caret_);
                }
                return true;
            case NamedKey::ArrowLeft:
                // Without Shift an arrow drops the selection and goes to its edge on that side,
                // without moving a character further.
                if (has_selection && !mods.shift) {
                    move_caret(selection().first, false);
                } else {
                    move_caret(mods.control ? previous_word(caret_) : previous_boundary(caret_),
                               mods.shift);
                }
                return true;
            case NamedKey::ArrowRight:
                if (has_selection && !mods.shift) {
                    move_caret(selection().second, false);
                } else {
                    move_caret(mods.control ? next_word(caret_) : next_boundary(caret_),
                               mods.shift);
                }
                return true;
            case NamedKey::Home:
                move_caret(0, mods.shift);
                return true;
            case NamedKey::End:
                move_caret(text_.size(), mods.shift);
                return true;
            case NamedKey::Insert:
                if (mods.shift) insert(clipboard().get());  // Shift+Insert pastes
                if (mods.control && has_selection && !hidden_)
                    clipboard().set(selected_text());  // Control+Insert copies
                // Insert without Shift or Control is left to the caller.
                return mods.shift || mods.control;
            case NamedKey::Space:
                if (shortcut || key.text.empty()) return false;
                insert(key.text);
                return true;
            default:
                return false;  // Enter, Tab, Escape, Up, Down and the rest belong to the caller
        }
    }

    if (shortcut) {
        // Returning here also keeps these combinations from being typed as text further down.
        if (mods.super || mods.alt) return false;
        switch (shortcut_letter(key)) {
            case 'a':
                anchor_ = 0;
                caret_ = text_.size();
                return true;
            case 'c':
                if (caret_ != anchor_ && !hidden_) clipboard().set(selected_text());
                return true;
            case 'x':
                // Cutting does nothing in a hidden field, yet the key counts as used.
                if (hidden_) return true;
                if (caret_ != anchor_) clipboard().set(selected_text());
                erase_selection();
                return true;
            case 'v':
                insert(clipboard().get());
                return true;
            default:
                return false;
        }
    }

    if (key.text.empty()) return false;
    insert(key.text);
    return true;
}

std::size_t TextInput::caret_at(float x, const TextRenderer& text) const {
    // Reverses the origin draw() uses: inside the padding and shifted left by scroll_.
    const float offset = x - (rect_.x + padding) + scroll_;
    if (!hidden_) return text.index_at(text_, text_size, offset);
    // The bullet's index, then the byte where that many characters of the text end.
    const std::size_t characters = text.index_at(shown(), text_size, offset) / bullet.size();
    // Walks the text counting character starts. With a one-byte, a two-byte and a one-byte
    // character, a count of 2 stops at byte 3; a count past the last character ends at the text's
    // size.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text_.size(); ++at) {
        if (is_continuation(text_[at])) continue;
        if (seen++ == characters) break;
    }
    return at;
}

bool TextInput::handle_pointer(const PointerEvent& pointer, const TextRenderer& text) {
    switch (pointer.kind) {
        case PointerEvent::Kind::Press:
            if (pointer.button != PointerButton::Primary || !rect_.contains(pointer.position))
                return false;
            // Shift keeps the anchor, so a click extends the selection up to the pointer.
            move_caret(caret_at(pointer.position.x, text), pointer.modifiers.shift);
            dragging_ = true;
            break;
        case PointerEvent::Kind::Move:
            // The position is not tested against the rectangle, so a drag goes on outside the
            // field until the release.
            if (!dragging_) return false;
            move_caret(caret_at(pointer.position.x, text), true);
            break;
        case PointerEvent::Kind::Release:
            if (!dragging_) return false;
            dragging_ = false;
            break;
    }
    return true;
}

bool TextInput::handle_event(const InputEvent& event, const TextRenderer& text) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) return handle_key(*key);
    if (const auto* pointer = std::get_if<PointerEvent>(&event))
        return handle_pointer(*pointer, text);
    return false;
}

void TextInput::draw(Scene& scene, const TextRenderer& text, bool focused) {
    const auto& colors = tokens::colors::colors();
    constexpr float radius = 8;
    surface::card(scene, rect_, radius, colors.card);
    if (focused) {
        surface::edge_on(scene, rect_, radius);
    } else {
        surface::edge_outline(scene, rect_, radius, colors.border);
    }

    const Rect inner = rect_.inset(padding, 0);
    const float line = text.line_height(text_size);
    const float top = rect_.y + (rect_.height - line) / 2;

    // Keep the caret inside the visible part of the field.
    const std::string drawn = shown();
    const float caret_x = text.x_of(drawn, text_size, shown_offset(caret_));
    // One pixel is kept for the caret: with 100 px visible and the caret at 250, scroll_ becomes
    // 151 and the caret shows at 99.
    if (caret_x - scroll_ > inner.width - 1) scroll_ = caret_x - inner.width + 1;
    if (caret_x - scroll_ < 0) scroll_ = caret_x;
    const float full_width = text.measure(drawn, text_size);
    // After text is deleted this pulls the rest back into view instead of leaving a gap on the
    // right; text that fits ends at 0. The inner std::max keeps the upper bound from falling below
    // the lower one, which std::clamp requires.
    scroll_ = std::clamp(scroll_, 0.0f, std::max(0.0f, full_width - inner.width + 1));

    // Two pixels wider on either side, so that the 1.5 px caret is not cut off at the edges.
    scene.push_clip(inner.inset(-2, 0));
    const float origin = inner.x - scroll_;
    if (text_.empty() && !placeholder_.empty()) {
        text.draw_text(scene, placeholder_, colors.text_muted, {inner.x, top}, text_size);
    }
    // Filled before the text is drawn, so the characters lie on top of the highlight.
    if (focused && caret_ != anchor_) {
        const auto [first, second] = selection();
        const float from = text.x_of(drawn, text_size, shown_offset(first)),
                    to = text.x_of(drawn, text_size, shown_offset(second));
        scene.fill_rect({origin + from, top, to - from, line}, colors.selection);
    }
    text.draw_text(scene, drawn, colors.text, {origin, top}, text_size);
    if (focused) scene.fill_rect({origin + caret_x, top, 1.5f, line}, colors.accent_text);
    scene.pop();
}

}  // namespace mavo_ui
