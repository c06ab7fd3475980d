// How many cells a character takes on the terminal grid: 2 for East Asian Wide and Fullwidth
// characters and for emoji shown as emoji by default, 0 for combining marks and other characters
// that join the one before them, 1 for the rest. The answers come from ICU's Unicode data,
// gathered once into a two-stage table.
#pragma once

namespace remote::vt {

int character_width(char32_t character);

}  // namespace remote::vt
