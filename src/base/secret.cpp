#include "base/secret.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace remote {

void wipe(void* bytes, std::size_t size) {
    if (bytes && size > 0) sodium_memzero(bytes, size);
}

Secret::Secret(std::string_view text)
    : bytes_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
    if (!text.empty()) std::memcpy(bytes_.get(), text.data(), text.size());
}

Secret Secret::adopt(std::string& source) {
    Secret taken(source);
    // The whole buffer: a string keeps short texts inside itself, longer ones on the heap, and
    // either may hold more than its current size.
    wipe(source.data(), source.capacity());
    source.clear();
    return taken;
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) *this = Secret(other.view());
    return *this;
}

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void Secret::clear() {
    if (bytes_) wipe(bytes_.get(), size_ + 1);
    bytes_.reset();
    size_ = 0;
}

}  // namespace remote
