#pragma once
// Statement hashes: the key by which the pool decides whether a statement
// may run on a replica. The cluster publishes the hashes of its read-only
// statements computed the same way, so the normalisation and the hash here
// must not change:
//
//   if (auto text = normalized_query_text(sql)) kind = QueryHash{query_hash(*text)};
//
// Normalisation replaces literals by "$", lower-cases the rest, drops
// comments and puts single blanks between tokens (none before closing
// punctuation, none after opening punctuation). The hash is SipHash-1-3
// with a zero key over the normalised text followed by one 0xFF byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace msg_relay {

// The text without leading and trailing Unicode white space and ';'.
std::string_view trim_query(std::string_view text) noexcept;

// The normalised text; nothing when the lexer reports an error.
std::optional<std::string> normalize_query(std::string_view text);

// normalize_query, with any internal failure also giving nothing.
std::optional<std::string> normalized_query_text(std::string_view text) noexcept;

// The statement hash of a normalised text.
std::uint64_t query_hash(std::string_view normalized) noexcept;

// SipHash-1-3 of `bytes` with the key (k0, k1).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) noexcept;

}  // namespace msg_relay
