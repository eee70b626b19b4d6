#pragma once
// The two SASL mechanisms of this package.

#include <optional>
#include <string_view>

namespace scram_sha_256 {

enum class Mechanism { ScramSha256, ScramSha256Plus };

// "SCRAM-SHA-256" or "SCRAM-SHA-256-PLUS", as SASL messages name them.
std::string_view mechanism_name(Mechanism mechanism);
std::optional<Mechanism> mechanism_from_name(std::string_view name);

}  // namespace scram_sha_256
