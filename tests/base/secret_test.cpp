#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <type_traits>

namespace remote {
namespace {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
    out << value;
};

// Nothing turns a secret into text that could be printed or put in a message.
static_assert(!Streamable<Secret>);
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);

bool all_zero(const char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(Secret, LeavesNoCopyBehindWhenMovedAndWipesWhatItTookFrom) {
    Secret password("correct horse battery staple");
    EXPECT_EQ(password.view(), "correct horse battery staple");
    const char* held = password.c_str();
    Secret moved = std::move(password);
    EXPECT_TRUE(password.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(moved.c_str(), held) << "moving hands the bytes over; no copy is left behind";
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(Secret(Secret("x")).view(), "x");

    // Text read from a file is taken over and the string it was read into is wiped, whether
    // the string kept it inside itself or on the heap.
    for (std::string text : {std::string("short"), std::string(4096, 'k')}) {
        const std::size_t length = text.size();
        const std::size_t capacity = text.capacity();
        const char* buffer = text.data();
        const Secret taken = Secret::adopt(text);
        EXPECT_EQ(taken.size(), length);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.data(), buffer) << "the string keeps its buffer";
        EXPECT_TRUE(all_zero(buffer, capacity));
    }
}

}  // namespace
}  // namespace remote
