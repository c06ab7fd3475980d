/*
 * Chooses the clipboard that widgets get: the installed one or, while there is none, a
 * process-wide fallback holding its text in memory.
 */
#include "toolkit/ui/widgets/clipboard.hpp"

namespace mavo_ui {

namespace {

class MemoryClipboard final : public Clipboard {
  public:
    std::string get() override { return text_; }
    void set(const std::string& text) override {
        text_ = text;
        // Setting the primary selection leaves the counter alone, since it counts clipboard
        // changes.
        note_change();
    }
    std::string get_primary() override { return primary_; }
    void set_primary(const std::string& text) override { primary_ = text; }

  private:
    std::string text_;
    std::string primary_;
};

MemoryClipboard& memory_clipboard() {
    static MemoryClipboard instance;
    return instance;
}

Clipboard* installed = nullptr;

}  // namespace

Clipboard& clipboard() {
    return installed ? *installed : memory_clipboard();
}

void set_clipboard(Clipboard* replacement) {
    installed = replacement;
}

}  // namespace mavo_ui
