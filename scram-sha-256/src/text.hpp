#pragma once
// Helpers for showing bytes received from a peer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scram_sha_256::detail {

// The offset of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The bytes as a quoted debug string: lossy text with quotes, backslashes
// and control characters escaped.
std::string debug_quoted(std::string_view bytes);

// `Some("...")` or `None`.
std::string debug_optional(const std::optional<std::string>& bytes);

}  // namespace scram_sha_256::detail
