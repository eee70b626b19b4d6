#pragma once
// Reads the fixed-width binary encoding from the front of a byte span:
// little-endian integers at full width, a u32 index per enumeration, a u64
// count before every text, sequence and map.
//
//   fixed_wire::Reader in(payload);
//   auto kind = in.variant_index(3);   // refuses 3 and above
//   auto name = in.text();             // a view into `payload`
//
// A read that fails consumes nothing of the value it could not read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fixed_wire/fault.hpp"

namespace fixed_wire {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    Result<std::uint8_t> u8();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::span<const std::uint8_t>> bytes(std::size_t length);
    // A u32 index below `count`.
    Result<std::uint32_t> variant_index(std::uint32_t count);
    // A u64 element count; the end of data when what is left cannot hold
    // that many elements of at least `min_element_size` bytes (0 checks
    // nothing), so a caller may reserve that many.
    Result<std::uint64_t> count(std::size_t min_element_size);
    // A u64 length and that many bytes of UTF-8, as a view into the input.
    Result<std::string_view> text();

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace fixed_wire
