#pragma once
// Why moving one message failed: the message layer's error, wrapping the
// buffer's `BufferError` where the buffer failed. The relay decides from the
// variant and its cause whether the server is reported down and the batch
// sent again.

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "msg_relay/buffer_error.hpp"

namespace msg_relay {

namespace message_error_variants {

struct HeaderError {
    BufferError source;
};
struct BodyError {
    BufferError source;
};
struct FlushingError {
    BufferError source;
};
// A statement text without its NUL terminator.
struct ViewQueryMessage {
    errors::TextError source;
};
// A statement text that is not valid UTF-8.
struct StringizeQueryMessage {
    errors::TextError source;
};
struct NormalizeQuery {};
struct InvalidLength {
    std::int64_t length;
};
struct UnexpectedIO {
    errors::IoError source;
};
struct UnexpectedIO2 {
    errors::IoError source;
};

enum class Kind {
    HeaderError,
    BodyError,
    FlushingError,
    ViewQueryMessage,
    StringizeQueryMessage,
    NormalizeQuery,
    InvalidLength,
    UnexpectedIO,
    UnexpectedIO2,
};

}  // namespace message_error_variants

class MessageError final
    : public errors::VariantError<message_error_variants::Kind, message_error_variants::HeaderError,
                                  message_error_variants::BodyError, message_error_variants::FlushingError,
                                  message_error_variants::ViewQueryMessage,
                                  message_error_variants::StringizeQueryMessage, message_error_variants::NormalizeQuery,
                                  message_error_variants::InvalidLength, message_error_variants::UnexpectedIO,
                                  message_error_variants::UnexpectedIO2> {
public:
    using HeaderError = message_error_variants::HeaderError;
    using BodyError = message_error_variants::BodyError;
    using FlushingError = message_error_variants::FlushingError;
    using ViewQueryMessage = message_error_variants::ViewQueryMessage;
    using StringizeQueryMessage = message_error_variants::StringizeQueryMessage;
    using NormalizeQuery = message_error_variants::NormalizeQuery;
    using InvalidLength = message_error_variants::InvalidLength;
    using UnexpectedIO = message_error_variants::UnexpectedIO;
    using UnexpectedIO2 = message_error_variants::UnexpectedIO2;
    using VariantError::VariantError;

    std::string message() const override;
    // `HeaderError { source: Reading { length: 5, source: "early eof" } }`.
    std::string debug_text() const;

    // The buffer's error under HeaderError, BodyError or FlushingError.
    const BufferError* buffer_error() const noexcept;
    // A buffer failure of that kind (Reading: the source could not be read;
    // Writing: the destination could not be written).
    bool is_buffer_failure(BufferError::Kind kind) const noexcept;
};

}  // namespace msg_relay
