#pragma once

#include <cstdint>
#include <string>

namespace async_fixed_arena {

// A byte count in the largest unit it reaches: "1023 B", "1 KB", "1.5 KB",
// "199.951171875 MB" (powers of 1024; exact multiples as integers, others in
// the shortest form that reads back as the same double).
std::string fmt_byte_size(std::uint64_t bytes);

}  // namespace async_fixed_arena
