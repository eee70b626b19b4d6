/*
 * Maps the one-byte readiness status to the Readiness enum and names its values for display; an
 * unknown byte is logged and gives no value.
 */
#include "protocol/readiness.hpp"

#include "logging/logger.hpp"

namespace protocol {

std::string_view readiness_text(Readiness readiness) noexcept {
    switch (readiness) {
        case Readiness::Idle: return "Idle";
        case Readiness::Transaction: return "Transaction";
        case Readiness::Failed: return "Failed";
    }
    // Reached only for a value outside the cases above, which an enum can hold after a cast.
    return "Idle";
}

std::optional<Readiness> parse_readiness(std::uint8_t status) {
    switch (status) {
        case 'I': return Readiness::Idle;
        case 'T': return Readiness::Transaction;
        case 'E': return Readiness::Failed;
        default: TYRN_LOG_WARN("protocol::common", "Unknown readiness {}", status); return std::nullopt;
    }
}

}  // namespace protocol
