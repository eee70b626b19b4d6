/*
 * Builds backend states, reads their address and renders clients and backends as text. The
 * factories wrap an address in one alternative of the variant; address() and debug_string() then
 * switch on kind(), which is the variant's index cast to Kind. The enumerators and the
 * alternatives must therefore stay in the same order: otherwise std::get throws, which in the
 * noexcept address() ends the program.
 */
#include "stats/types.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace stats {

// Doubled braces print as single literal ones.
std::string ConnectionStats::debug_string() const { return fmt::format("ConnectionStats {{ address: {} }}", address); }

ServerState ServerState::establishing(connection::ConnectionAddress address) {
    return Establishing{std::move(address)};
}

ServerState ServerState::error(connection::ConnectionAddress address, std::string text) {
    return Error{std::move(address), std::move(text)};
}

ServerState ServerState::waiting(connection::ConnectionAddress address) {
    return Waiting{ConnectionStats{std::move(address)}};
}

ServerState ServerState::active(connection::ConnectionAddress address) {
    return Active{ConnectionStats{std::move(address)}};
}

const connection::ConnectionAddress& ServerState::address() const noexcept {
    switch (kind()) {
        case Kind::Establishing: return std::get<Establishing>(variant_).address;
        case Kind::Error: return std::get<Error>(variant_).address;
        case Kind::Waiting: return std::get<Waiting>(variant_).stats.address;
        // Leaves the switch for the return below, so the function ends in a return without needing
        // a default label.
        case Kind::Active: break;
    }
    return std::get<Active>(variant_).stats.address;
}

std::string ServerState::debug_string() const {
    switch (kind()) {
        case Kind::Establishing: return fmt::format("Establishing({})", std::get<Establishing>(variant_).address);
        case Kind::Error: {
            const auto& error = std::get<Error>(variant_);
            return fmt::format("Error({}, {})", error.address, quoted(error.text));
        }
        case Kind::Waiting: return fmt::format("Waiting({})", std::get<Waiting>(variant_).stats.debug_string());
        case Kind::Active: break;
    }
    return fmt::format("Active({})", std::get<Active>(variant_).stats.debug_string());
}

std::string quoted(std::string_view text) { return errors::quoted(text); }

}  // namespace stats
