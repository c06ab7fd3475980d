// Text that must not outlive its use: a password, a passphrase, the text of a private key. Its
// bytes are wiped when it is destroyed, cleared or moved from, and it has no formatter and no
// conversion to a string, so it cannot reach a log, a message or an agent's reply by accident.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace remote {

class Secret {
  public:
    Secret() = default;
    Secret(std::string_view text);  // NOLINT(google-explicit-constructor): text in, never out
    Secret(const char* text)
        : Secret(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
    // Takes the text of `source` and wipes what `source` held.
    static Secret adopt(std::string& source);

    Secret(const Secret& other) : Secret(other.view()) {}
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { clear(); }

    // Wipes the text now; the secret is empty afterwards.
    void clear();

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // The text, NUL-terminated, for the library call that needs it.
    const char* c_str() const { return bytes_ ? bytes_.get() : ""; }
    std::string_view view() const { return {c_str(), size_}; }

    bool operator==(const Secret& other) const { return view() == other.view(); }

  private:
    std::unique_ptr<char[]> bytes_;  // size_ + 1 bytes, the last one NUL
    std::size_t size_ = 0;
};

// Wipes `bytes` in a way the compiler keeps.
void wipe(void* bytes, std::size_t size);

}  // namespace remote
