// Why a relay got no backend, and the short duration form its text uses.
#include "servers_pool/pool/obtain_error.hpp"

#include <fmt/format.h>

namespace servers_pool::pool {

// The visitor has one handler per alternative, so adding an alternative without a handler fails to
// compile.
std::string ObtainError::message() const {
    return std::visit(
        errors::Overloaded{
            [](const ObtainTimeout& timeout) {
                // A timeout of 1500 ms gives "Timeout 1.5s expired": whole seconds first, then the
                // fraction without its trailing zeros.
                return fmt::format("Timeout {} expired", debug_duration(timeout.duration));
            },
            [](const NoSuchBackend&) { return std::string("No backend for requested user and database"); },
            [](const Unavailable&) { return std::string("No backend is available"); },
        },
        variant());
}

// Doubled braces in the formats print as single ones: 250 ms gives "ObtainTimeout { source:
// Elapsed(()), duration: 250ms }".
std::string ObtainError::debug_string() const {
    return std::visit(errors::Overloaded{
                          [](const ObtainTimeout& timeout) {
                              return fmt::format("ObtainTimeout {{ source: Elapsed(()), duration: {} }}",
                                                 debug_duration(timeout.duration));
                          },
                          [](const NoSuchBackend& no_such) {
                              // The nested text carries the quoted user and database, which
                              // `message` leaves out.
                              return fmt::format("NoSuchBackend {{ source: {} }}", no_such.source.debug_string());
                          },
                          [](const Unavailable&) { return std::string("Unavailable"); },
                      },
                      variant());
}

}  // namespace servers_pool::pool
