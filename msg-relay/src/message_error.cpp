// Texts of the message layer's errors.
#include "msg_relay/message_error.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace msg_relay {

// Gives the message layer's errors their texts and lets a caller look through them at the buffer
// error beneath. message() names the step that failed without its cause, while debug_text()
// descends into the cause, through BufferError::debug_text() where a buffer error is wrapped.
// is_buffer_failure() rests on buffer_error(), so both treat the same three variants as buffer
// failures.
std::string MessageError::message() const {
    return std::visit(errors::Overloaded{
                          [](const HeaderError&) { return std::string("Error while processing header"); },
                          [](const BodyError&) { return std::string("Error while processing body"); },
                          [](const FlushingError&) { return std::string("Flushing error"); },
                          [](const ViewQueryMessage&) { return std::string("View query contents error"); },
                          [](const StringizeQueryMessage&) { return std::string("Stringize query contents error"); },
                          [](const NormalizeQuery&) { return std::string("Normalize query contents error"); },
                          [](const InvalidLength& e) { return fmt::format("Invalid packet length ({})", e.length); },
                          [](const UnexpectedIO&) { return std::string("Message copy error"); },
                          [](const UnexpectedIO2&) { return std::string("Message copy error"); },
                      },
                      variant());
}

// UnexpectedIO and UnexpectedIO2 share one text in message(); here their names tell them apart.
std::string MessageError::debug_text() const {
    return std::visit(
        errors::Overloaded{
            [](const HeaderError& e) { return fmt::format("HeaderError {{ source: {} }}", e.source.debug_text()); },
            [](const BodyError& e) { return fmt::format("BodyError {{ source: {} }}", e.source.debug_text()); },
            [](const FlushingError& e) { return fmt::format("FlushingError {{ source: {} }}", e.source.debug_text()); },
            [](const ViewQueryMessage& e) {
                return fmt::format("ViewQueryMessage {{ source: {} }}", errors::quoted(e.source.message()));
            },
            [](const StringizeQueryMessage& e) {
                return fmt::format("StringizeQueryMessage {{ source: {} }}", errors::quoted(e.source.message()));
            },
            [](const NormalizeQuery&) { return std::string("NormalizeQuery"); },
            [](const InvalidLength& e) { return fmt::format("InvalidLength {{ length: {} }}", e.length); },
            [](const UnexpectedIO& e) {
                return fmt::format("UnexpectedIO {{ source: {} }}", errors::quoted(e.source.message()));
            },
            [](const UnexpectedIO2& e) {
                return fmt::format("UnexpectedIO2 {{ source: {} }}", errors::quoted(e.source.message()));
            },
        },
        variant());
}

// The pointer leads into this object, so it must not outlive the error or a change of its variant.
// The I/O variants hold an IoError directly and therefore give null, as do the text and length
// errors.
const BufferError* MessageError::buffer_error() const noexcept {
    if (const auto* e = get_if<HeaderError>()) return &e->source;
    if (const auto* e = get_if<BodyError>()) return &e->source;
    if (const auto* e = get_if<FlushingError>()) return &e->source;
    return nullptr;
}

bool MessageError::is_buffer_failure(BufferError::Kind kind) const noexcept {
    const BufferError* error = buffer_error();
    // The null test comes first because most variants carry no buffer error; for those the answer
    // is false whatever the kind. A BodyError around a Reading error is true for Reading and false
    // for Writing.
    return error != nullptr && error->kind() == kind;
}

}  // namespace msg_relay
