// The display texts of the collector protocol's errors.
#include "ipc_spsc/errors.hpp"

#include <fmt/format.h>

namespace ipc_spsc {

std::string SetNonblockingError::message() const {
    // The flag is the requested mode, so a failed return to blocking mode reads "into a blocking
    // mode".
    return fmt::format("Unable to set a socket into a {}", nonblocking_ ? "non-blocking mode" : "blocking mode");
}

std::string WaitError::message() const {
    // A switch is enough here because no text uses data from the alternative; the functions that
    // need such data visit the variant instead.
    switch (kind()) {
        case Kind::TimeoutTooLong: return "Provided timeout in doesn't fit in i32 in milliseconds";
        case Kind::Poll: return "Poll returned an error";
        case Kind::TimeoutExpired: return "Timeout expired";
    }
    // Reached only if kind() is none of the enumerators; it keeps the function from ending without
    // a value.
    return {};
}

std::string DomainSocketError::message() const {
    // std::visit needs a handler for each alternative and one common return type. A new
    // alternative without a lambda does not compile, and plain literals are wrapped in std::string
    // to match the formatted text.
    return std::visit(
        errors::Overloaded{
            [](const ServerSocket&) { return std::string("Unable to create a unix domain stream socket"); },
            [](const Connect& e) {
                // The address was turned into text when the error was made, so nothing is looked
                // up here.
                return fmt::format("Unable to connect a unix domain socket to the address {}", e.address);
            },
            [](const SetBlocking&) { return std::string("Unable to switch a socket into a blocking mode"); },
            [](const WaitForConnection&) {
                return std::string("Error while waiting for a connection to be established");
            },
        },
        variant());
}

std::string SendError::message() const {
    // Needs only the kind, since the name, item and size are members of SendError and not of its
    // alternatives.
    switch (kind()) {
        case Kind::Serialization: return fmt::format("Unable to serialize an item {} of type {}", item_, name_);
        case Kind::ZeroSized:
            return fmt::format("Unable to send a value {} of type {} that serializes into a zero-sized buffer", item_,
                               name_);
        // Both transfer modes share one text; kind() and the source tell them apart. For a Meta
        // named "x" the size shown is 17: 8 bytes of text length, 1 of text and 8 of id.
        case Kind::Header:
        case Kind::HeaderNonBlocking:
            return fmt::format("Unable to send a header (size {}) of an item {} of type {}", size_, item_, name_);
        case Kind::Body:
        case Kind::BodyNonBlocking: return fmt::format("Unable to send a body an item {} of type {}", item_, name_);
        case Kind::ChangeNonblocking: return "Unable to change a socket's non-blocking mode";
    }
    return {};
}

std::string ReceiveError::message() const {
    // The lambdas capture by reference to reach name_ and size_ through this object; only TooLong
    // also needs a field of its alternative.
    return std::visit(
        errors::Overloaded{
            [&](const Header&) { return fmt::format("Unable to receive header of a message {}", name_); },
            [&](const HeaderNonBlocking&) { return fmt::format("Unable to receive header of a message {}", name_); },
            [&](const ZeroSized&) { return fmt::format("Received a message {} with an empty body", name_); },
            [&](const TooLong& e) {
                // A Reply announced as 70000 bytes under the 65536 limit reads "Refusing a message
                // Reply of size 70000: more than 65536 bytes".
                return fmt::format("Refusing a message {} of size {}: more than {} bytes", name_, size_, e.limit);
            },
            [&](const Body&) { return fmt::format("Unable to receive body of a message {} (size {})", name_, size_); },
            [&](const BodyNonBlocking&) {
                return fmt::format("Unable to receive body of a message {} (size {})", name_, size_);
            },
            [&](const Decoding&) { return fmt::format("Unable to decode a message {} (size {})", name_, size_); },
            [](const ChangeNonblocking&) { return std::string("Unable to change a socket's non-blocking mode"); },
        },
        variant());
}

std::string ProducerError::message() const {
    // The lambda parameters are the class's own aliases, so Hello and Reply here are error
    // alternatives and not the protocol messages of the same names.
    return std::visit(errors::Overloaded{
                          [](const DomainSocket&) { return std::string("Domain socket initialization error"); },
                          [](const Hello&) { return std::string("Unable to send a `Hello` message to the server"); },
                          [](const Reply&) { return std::string("Unable to receive a reply from the server"); },
                          [](const VersionMismatch& e) {
                              // A collector that answers with version 3 gives "server version is
                              // 3, ours is 2".
                              return fmt::format("Protocol mismatch: server version is {}, ours is {}",
                                                 e.supported_version, protocol_version);
                          },
                          [](const OpenProducer& e) { return fmt::format("Unable to open a producer at {}", e.name); },
                          [](const SendUserMessage&) { return std::string("Unable to send user-defined message"); },
                      },
                      variant());
}

}  // namespace ipc_spsc
