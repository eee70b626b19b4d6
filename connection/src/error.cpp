/*
 * Gives each kind of connection error its text by visiting the variant. The text leaves out the
 * underlying I/O error, so a caller that wants the cause must read it from the alternative.
 */
#include "connection/error.hpp"

#include <fmt/format.h>

#include "errors/variant_error.hpp"

namespace connection {

std::string Error::message() const {
    // There is no catch-all lambda, so a new alternative does not compile until it gets its own
    // text.
    return std::visit(
        errors::Overloaded{
            [](const Establish& e) { return fmt::format("Failed to establish connection to {}", e.address); },
            [](const NoPeerAddress&) { return std::string("Can't fetch peer address"); },
            [](const NoLocalAddress& e) {
                return fmt::format("Can't fetch local address for connection to {}", e.peer_address);
            },
            [](const IncorrectUnixSocketAddress&) { return std::string("Incorrect unix socket address provided"); },
            [](const ConnectToUnnamed&) {
                return std::string("Tried to connect to a unix socket using `unnamed` address");
            },
            [](const WrapTls&) { return std::string("Unable to wrap a connection in a TLS"); },
        },
        variant());
}

}  // namespace connection
