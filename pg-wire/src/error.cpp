// The display texts of the PostgreSQL client's error.
#include "pg_wire/error.hpp"

#include <fmt/format.h>

namespace pg_wire {

// Picks the lambda by the type of the variant held, so an alternative added to the error needs its
// own lambda here or the visit does not compile. The text covers this error alone: for Server it
// is just "server error", and the server's severity, code and message appear when the causes are
// printed too.
std::string Error::message() const {
    return std::visit(errors::Overloaded{
                          [](const InvalidConfig& e) { return fmt::format("invalid connection string: {}", e.reason); },
                          [](const Connect& e) { return fmt::format("error connecting to {}", e.address); },
                          [](const Send&) { return std::string("error sending to the server"); },
                          [](const Receive&) { return std::string("error receiving from the server"); },
                          [](const AuthenticationRequested& e) {
                              return fmt::format(
                                  "the server asks for {} authentication, and this client sends no password", e.method);
                          },
                          [](const Server&) { return std::string("server error"); },
                          [](const UnexpectedMessage& e) {
                              // The phrase in `during` completes the sentence, for example
                              // "start-up" or a name from batch_name.
                              return fmt::format("unexpected message {} during {}", protocol::debug_text(e.kind),
                                                 e.during);
                          },
                          [](const Malformed& e) { return fmt::format("malformed {}", e.what); },
                          [](const Closed&) { return std::string("connection closed"); },
                      },
                      variant());
}

}  // namespace pg_wire
