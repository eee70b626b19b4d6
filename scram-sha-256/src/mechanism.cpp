/*
 * Converts between SASL mechanism names and the enum; the lookup is exact and case-sensitive, and
 * other text gives nullopt.
 */
#include "scram_sha_256/mechanism.hpp"

namespace scram_sha_256 {

std::string_view mechanism_name(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::ScramSha256: return "SCRAM-SHA-256";
        case Mechanism::ScramSha256Plus: return "SCRAM-SHA-256-PLUS";
    }
    // Reached by a value matching neither case, so the function still returns.
    return "SCRAM-SHA-256";
}

std::optional<Mechanism> mechanism_from_name(std::string_view name) {
    if (name == "SCRAM-SHA-256") {
        return Mechanism::ScramSha256;
    }
    if (name == "SCRAM-SHA-256-PLUS") {
        return Mechanism::ScramSha256Plus;
    }
    return std::nullopt;
}

}  // namespace scram_sha_256
