// Runs of compact decimal numbers, the body of a byte array in this system's own answers, read
// by table: where the commas fall in eight bytes picks one shuffle that puts every number's
// digits in a fixed place, and one multiply-add makes their values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesko::sync::detail {

// Reads numbers of the compact form (0 to 255, one to three digits, no leading zero), each with
// the comma after it, from `p` on while sixteen bytes remain before `end`. Stops, before it, at
// the first number it cannot vouch for: any other byte, a longer or larger number, a leading
// zero, or a number without its comma in the next eight bytes; the caller's own steps then read
// from there. Writes the values from `out`, which needs room for four more than it reads. Leaves
// `p` after the last comma read and returns how many it read: none on processors without SSSE3.
std::size_t read_compact_numbers(const char*& p, const char* end, std::uint8_t* out);

}  // namespace vesko::sync::detail
