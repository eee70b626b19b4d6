#pragma once
// Why an operation of the relay's message buffer failed. The variant and
// field names are those the debug text shows; `Reading`, `Writing` and
// `UnexpectedIO` carry the stream's error as their cause.

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"

namespace msg_relay {

namespace buffer_error_variants {

// Reading from the source failed or the source ended; `length` is the byte
// count the read was meant to bring.
struct Reading {
    std::uint64_t length;
    errors::IoError source;
};
// A request that can never fit the buffer.
struct BufferTooSmall {
    std::uint64_t buffer_len;
    std::uint64_t requested;
};
// A request that fits the buffer, but not next to the bytes it still keeps.
struct NotEnoughSpace {
    std::uint64_t buffer_len;
    std::uint64_t available;
    std::uint64_t requested;
};
// Writing to the destination failed; `length` is the byte count of the flush.
struct Writing {
    std::uint64_t length;
    errors::IoError source;
};
struct UnexpectedIO {
    errors::IoError source;
};
struct Uninitialized {};

// In the order of the variants.
enum class Kind { Reading, BufferTooSmall, NotEnoughSpace, Writing, UnexpectedIO, Uninitialized };

}  // namespace buffer_error_variants

class BufferError final
    : public errors::VariantError<buffer_error_variants::Kind, buffer_error_variants::Reading,
                                  buffer_error_variants::BufferTooSmall, buffer_error_variants::NotEnoughSpace,
                                  buffer_error_variants::Writing, buffer_error_variants::UnexpectedIO,
                                  buffer_error_variants::Uninitialized> {
public:
    using Reading = buffer_error_variants::Reading;
    using BufferTooSmall = buffer_error_variants::BufferTooSmall;
    using NotEnoughSpace = buffer_error_variants::NotEnoughSpace;
    using Writing = buffer_error_variants::Writing;
    using UnexpectedIO = buffer_error_variants::UnexpectedIO;
    using Uninitialized = buffer_error_variants::Uninitialized;
    using VariantError::VariantError;

    std::string message() const override;
    // The variant name with its named fields: `Reading { length: 5, source: ... }`.
    std::string debug_text() const;
};

}  // namespace msg_relay
