#pragma once
// The authentication step of the client handshake, by the pair's entry:
// trust (no exchange), MD5 (salted challenge) or SCRAM-SHA-256 with
// SCRAM-SHA-256-PLUS offered over TLS. It never sends AuthenticationOk: the
// handshake's closing messages do. Log target "tyrn::handshake".
//
//   auto pending = co_await authenticate_client(stream, buffer, entry, channel_binding);
//
// On success the buffer's first `*pending` bytes are a message still to be
// sent ahead of the closing messages (a successful SCRAM exchange's
// AuthenticationSASLFinal), so that both go out in one write; 0 for the others.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/handshake/handshake_error.hpp"

namespace tyrn::handshake {

// Whole md5 password message: type byte, length, "md5", 32 hex digits, NUL.
inline constexpr std::size_t md5_message_size = 41;

template <typename Stream>
boost::asio::awaitable<errors::Result<std::size_t, HandshakeError>> authenticate_client(
    Stream& stream, std::span<std::byte> buffer, const auth_users::UserAuth& entry,
    std::optional<std::vector<std::uint8_t>> channel_binding);

// The SASL mechanisms offered: SCRAM-SHA-256, then SCRAM-SHA-256-PLUS when
// the connection has channel-binding data.
std::vector<std::string> offered_mechanisms(bool channel_binding);

enum class Md5Check { Accepted, InvalidFormat, InvalidCredentials };

// Checks an MD5 password message body (its last byte, the NUL, is left out)
// against the stored text, in time independent of where they differ. An
// empty body, a missing "md5" prefix or a non-UTF-8 rest is InvalidFormat.
Md5Check check_md5_answer(std::span<const std::byte> body, const std::string& stored,
                          const std::array<std::uint8_t, 4>& salt);

}  // namespace tyrn::handshake

#include "tyrn/handshake/impl/client_authentication_impl.hpp"
