// A single-line text field: UTF-8 text with a caret and a selection, editing keys, word jumps,
// clipboard, input-method text, pointer placement and a placeholder. The application owns focus
// and layout; the field edits its text and draws itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "toolkit/ui/input.hpp"
#include "toolkit/ui/scene.hpp"
#include "toolkit/ui/text.hpp"

namespace mavo_ui {

class TextInput {
  public:
    // Text longer than this is cut at a character boundary (pastes included).
    static constexpr std::size_t max_bytes = 4096;
    static constexpr float text_size = 14;
    static constexpr float padding = 10;

    static TextInput with_placeholder(std::string placeholder);
    // An empty field, without placeholder.
    static TextInput local();

    const std::string& text() const { return text_; }
    const std::string& placeholder() const { return placeholder_; }
    // Replaces the text (ill-formed UTF-8 repaired, made one line, cut at max_bytes); the caret
    // goes to the end.
    void set_text(std::string_view text);
    // Hidden text (a password): drawn as one bullet per character, never copied or cut, moved
    // over by whole words as one, and wiped from memory when it is replaced or cleared.
    void set_hidden(bool hidden);
    bool hidden() const { return hidden_; }
    // Overwrites the text's bytes and empties the field.
    void wipe();
    void set_placeholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
    // Puts the caret at the character boundary at or before `byte_offset` and drops the selection.
    void set_cursor_pos(std::size_t byte_offset);
    std::size_t cursor_pos() const { return caret_; }
    // The selected byte range [first, second), empty when nothing is selected.
    std::pair<std::size_t, std::size_t> selection() const;
    std::string selected_text() const;

    void apply_layout_external(Rect rect) { rect_ = rect; }
    Rect rect() const { return rect_; }

    // Edits by the event; true when the field used it (even if nothing changed, as with Left at
    // the start), false for what it leaves to the caller: Enter, Tab, Escape, Up, Down, key
    // releases, and shortcuts other than select-all, copy, cut and paste. Callers compare the
    // text with their own copy to see whether it changed.
    bool handle_event(const InputEvent& event, const TextRenderer& text);

    void draw(Scene& scene, const TextRenderer& text, bool focused);

  private:
    explicit TextInput(std::string placeholder) : placeholder_(std::move(placeholder)) {}

    bool handle_key(const KeyEvent& key);
    static char shortcut_letter(const KeyEvent& key);
    bool handle_pointer(const PointerEvent& pointer, const TextRenderer& text);
    void move_caret(std::size_t to, bool extend);
    bool erase_selection();
    void insert(std::string_view typed);
    std::size_t previous_boundary(std::size_t from) const;
    std::size_t next_boundary(std::size_t from) const;
    std::size_t previous_word(std::size_t from) const;
    std::size_t next_word(std::size_t from) const;
    std::size_t caret_at(float x, const TextRenderer& text) const;
    // What is drawn (the text, or its bullets) and where a byte offset of the text falls in it.
    std::string shown() const;
    std::size_t shown_offset(std::size_t byte_offset) const;

    std::string text_;
    std::string placeholder_;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;  // selection is [min(anchor, caret), max(anchor, caret))
    Rect rect_;
    float scroll_ = 0;  // how far the text is shifted left to keep the caret visible
    bool dragging_ = false;
    bool hidden_ = false;
};

}  // namespace mavo_ui
