#include "toolkit/ui/widgets/clipboard.hpp"

namespace mavo_ui {

namespace {

class MemoryClipboard final : public Clipboard {
  public:
    std::string get() override { return text_; }
    void set(const std::string& text) override { text_ = text; }

  private:
    std::string text_;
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
