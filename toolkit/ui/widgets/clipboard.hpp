// The system clipboard as widgets see it, and the desktop's primary selection (what was last
// selected, pasted with the middle button). The launcher installs the desktop's; tests install
// their own.
#pragma once

#include <cstdint>
#include <string>

namespace mavo_ui {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual std::string get() = 0;
    virtual void set(const std::string& text) = 0;
    virtual std::string get_primary() = 0;
    virtual void set_primary(const std::string& text) = 0;

    // Grows whenever the clipboard's text may have changed, here or in another program (the
    // launcher counts the desktop's notices).
    std::uint64_t changes() const { return changes_; }
    void note_change() { ++changes_; }

  private:
    std::uint64_t changes_ = 0;
};

// The clipboard in use (one that holds text in memory until the launcher installs another).
Clipboard& clipboard();
// Installs `replacement` (not owned; it must outlive its use) or, with nullptr, the in-memory one.
void set_clipboard(Clipboard* replacement);

}  // namespace mavo_ui
