/*
 * Turns an optional byte string into printable text, replacing invalid UTF-8 before quoting it.
 */
#include "text.hpp"

#include "errors/text.hpp"

namespace scram_sha_256::detail {

std::string debug_optional(const std::optional<std::string>& bytes) {
    return bytes ? "Some(" + errors::quoted(errors::lossy_utf8(*bytes)) + ")" : std::string("None");
}

}  // namespace scram_sha_256::detail
