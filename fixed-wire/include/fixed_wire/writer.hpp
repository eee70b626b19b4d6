#pragma once
// Writes the fixed-width binary encoding (see reader.hpp), either appending
// to a buffer that grows or into a slot of fixed size.
//
//   std::vector<std::uint8_t> out;
//   fixed_wire::Writer grow(out);          // never fails
//   fixed_wire::Writer fixed(slot);        // SlotFull once a value does not fit
//
// After a SlotFull the bytes already in the slot are of no use.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fixed_wire/fault.hpp"

namespace fixed_wire {

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& buffer) noexcept : buffer_(&buffer) {}
    explicit Writer(std::span<std::uint8_t> slot) noexcept : slot_(slot) {}

    Result<void> u8(std::uint8_t value);
    Result<void> u16(std::uint16_t value);
    Result<void> u32(std::uint32_t value);
    Result<void> u64(std::uint64_t value);
    Result<void> bytes(std::span<const std::uint8_t> bytes);
    // A u64 length and the bytes.
    Result<void> text(std::string_view text);

    // Bytes written through this writer.
    std::size_t position() const noexcept { return position_; }
    // What was written into the slot; empty for a growing buffer.
    std::span<const std::uint8_t> written() const noexcept { return slot_.first(buffer_ ? 0 : position_); }

private:
    std::vector<std::uint8_t>* buffer_ = nullptr;  // null: writing into `slot_`
    std::span<std::uint8_t> slot_;
    std::size_t position_ = 0;
};

}  // namespace fixed_wire
