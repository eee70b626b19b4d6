// Writing the fixed-width binary encoding.
#include "fixed_wire/writer.hpp"

#include <algorithm>

namespace fixed_wire {

namespace {

template <typename T>
Result<void> little_endian(Writer& out, T value) {
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
    }
    // All bytes go out in one call, so an integer that does not fit a slot leaves none of its
    // bytes there.
    return out.bytes(bytes);
}

}  // namespace

Result<void> Writer::bytes(std::span<const std::uint8_t> bytes) {
    // In slot mode the position never passes the slot's size, so the subtraction below cannot
    // wrap.
    if (buffer_) {
        buffer_->insert(buffer_->end(), bytes.begin(), bytes.end());
    } else if (bytes.size() > slot_.size() - position_) {
        return std::unexpected(Fault{Fault::Kind::SlotFull});
    } else {
        std::copy(bytes.begin(), bytes.end(), slot_.begin() + static_cast<std::ptrdiff_t>(position_));
    }
    position_ += bytes.size();
    return {};
}

Result<void> Writer::u8(std::uint8_t value) { return little_endian(*this, value); }
Result<void> Writer::u16(std::uint16_t value) { return little_endian(*this, value); }
Result<void> Writer::u32(std::uint32_t value) { return little_endian(*this, value); }
Result<void> Writer::u64(std::uint64_t value) { return little_endian(*this, value); }

Result<void> Writer::text(std::string_view text) {
    // The length goes out first and stays when the bytes do not fit: "hi" in a 9-byte slot writes
    // 8 bytes, then fails with SlotFull and position 8.
    if (auto length = u64(text.size()); !length) {
        return length;
    }
    return bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace fixed_wire
