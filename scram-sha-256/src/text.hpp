#pragma once
// Showing bytes received from a peer.

#include <optional>
#include <string>

namespace scram_sha_256::detail {

// `Some("...")` or `None`: lossy text with quotes, backslashes and control
// characters escaped.
std::string debug_optional(const std::optional<std::string>& bytes);

}  // namespace scram_sha_256::detail
