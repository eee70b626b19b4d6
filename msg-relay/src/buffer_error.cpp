// Texts of the message buffer's errors.
#include "msg_relay/buffer_error.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace msg_relay {

// Turns a buffer error into text in two ways, each a std::visit with one lambda for each
// alternative, so an alternative without a lambda does not compile. message() gives a sentence
// with the sizes involved and leaves out the wrapped I/O error; debug_text() gives the
// alternative's name and its fields, the I/O error's text included. MessageError::debug_text()
// nests this second form inside its own.
std::string BufferError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const Reading& e) { return fmt::format("Reading error (length = {})", e.length); },
            [](const BufferTooSmall& e) {
                return fmt::format("Buffer is too small: its size is {}, but {} bytes have been requested)",
                                   e.buffer_len, e.requested);
            },
            [](const NotEnoughSpace& e) {
                return fmt::format("Buffer is big enough ({}), but only {} bytes available, while requested {}",
                                   e.buffer_len, e.available, e.requested);
            },
            [](const Writing& e) { return fmt::format("Writing error (length = {})", e.length); },
            [](const UnexpectedIO&) { return std::string("Message copy error"); },
            [](const Uninitialized&) { return std::string("Relay isn't initialized"); },
        },
        variant());
}

// Doubled braces are fmt's escape for one literal brace: sizes 8192, 100 and 200 give
// `NotEnoughSpace { buffer_len: 8192, available: 100, requested: 200 }`. The lambdas must all
// return the same type, which is why the fixed text is wrapped in std::string.
std::string BufferError::debug_text() const {
    return std::visit(errors::Overloaded{
                          [](const Reading& e) {
                              return fmt::format("Reading {{ length: {}, source: {} }}", e.length,
                                                 errors::quoted(e.source.message()));
                          },
                          [](const BufferTooSmall& e) {
                              return fmt::format("BufferTooSmall {{ buffer_len: {}, requested: {} }}", e.buffer_len,
                                                 e.requested);
                          },
                          [](const NotEnoughSpace& e) {
                              return fmt::format("NotEnoughSpace {{ buffer_len: {}, available: {}, requested: {} }}",
                                                 e.buffer_len, e.available, e.requested);
                          },
                          [](const Writing& e) {
                              return fmt::format("Writing {{ length: {}, source: {} }}", e.length,
                                                 errors::quoted(e.source.message()));
                          },
                          [](const UnexpectedIO& e) {
                              // message() has one fixed text for this alternative, so the I/O
                              // error behind it shows up here and not there.
                              return fmt::format("UnexpectedIO {{ source: {} }}", errors::quoted(e.source.message()));
                          },
                          [](const Uninitialized&) { return std::string("Uninitialized"); },
                      },
                      variant());
}

}  // namespace msg_relay
