// Reading the fixed-width binary encoding.
#include "fixed_wire/reader.hpp"

#include "errors/text.hpp"

namespace fixed_wire {

namespace {

template <typename T>
Result<T> little_endian(Reader& in) {
    // The bytes come through Reader::bytes, so an integer cut short fails there before the
    // position moves.
    auto bytes = in.bytes(sizeof(T));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    T value = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) {
        // Each byte is widened to T before the shift: left as a byte it would be promoted to int,
        // too narrow for the shift by 56 that a u64 needs. For a u16, 02 01 gives 0x02, then 0x02
        // | 0x0100 = 0x0102.
        value = static_cast<T>(value | static_cast<T>(static_cast<T>((*bytes)[k]) << (8 * k)));
    }
    return value;
}

}  // namespace

Result<std::span<const std::uint8_t>> Reader::bytes(std::size_t length) {
    // Comparing with what remains, instead of adding length to the position, keeps a huge length
    // from wrapping around.
    if (length > remaining()) {
        return std::unexpected(Fault{Fault::Kind::UnexpectedEnd});
    }
    auto taken = bytes_.subspan(position_, length);
    position_ += length;
    return taken;
}

Result<std::uint8_t> Reader::u8() { return little_endian<std::uint8_t>(*this); }
Result<std::uint16_t> Reader::u16() { return little_endian<std::uint16_t>(*this); }
Result<std::uint32_t> Reader::u32() { return little_endian<std::uint32_t>(*this); }
Result<std::uint64_t> Reader::u64() { return little_endian<std::uint64_t>(*this); }

Result<std::uint32_t> Reader::variant_index(std::uint32_t count) {
    auto index = u32();
    if (!index) {
        return index;
    }
    if (*index >= count) {
        return std::unexpected(Fault{Fault::Kind::InvalidVariant, *index, count});
    }
    return index;
}

Result<std::uint64_t> Reader::count(std::size_t min_element_size) {
    auto count = u64();
    if (!count) {
        return count;
    }
    // Dividing avoids the overflow a multiplication could have: with 5 bytes left and elements of
    // 2, a count of 2 passes and 3 is refused.
    if (min_element_size > 0 && *count > remaining() / min_element_size) {
        return std::unexpected(Fault{Fault::Kind::UnexpectedEnd});
    }
    return count;
}

Result<std::string_view> Reader::text() {
    auto length = count(1);
    if (!length) {
        return std::unexpected(length.error());
    }
    // This cannot fail, nor the cast lose bits, because count(1) has already held the length to
    // the bytes remaining.
    auto data = bytes(static_cast<std::size_t>(*length));
    std::string_view view(reinterpret_cast<const char*>(data->data()), data->size());
    if (errors::first_invalid_utf8(view)) {
        return std::unexpected(Fault{Fault::Kind::InvalidUtf8, 0, 0, view});
    }
    return view;
}

}  // namespace fixed_wire
