#pragma once
// Cancelling what a backend still runs: a new plain connection to the same
// server carrying a CancelRequest with the backend's process id and secret
// key, as a PostgreSQL client does.
//
//   bool delivered = co_await cancel_with_timeout(backend, std::chrono::seconds(10), true);
//
// With `read_replies` it then waits until the server closes the cancel
// connection (or answers on it). Used by the reset and drop tasks, the pool
// at shutdown and the relay. Log target servers_pool::server::cancel.

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/address.hpp"
#include "connection/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "protocol/cancel_key.hpp"
#include "protocol/load_error.hpp"
#include "runtime/time.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {

namespace cancel_error_variants {
struct NoCancelKey {
    std::uint64_t backend_id;
    connection::ConnectionAddress address;
};
struct Connect {
    connection::ConnectionAddress address;
    connection::Error source;
};
struct Send {
    connection::ConnectionAddress address;
    errors::IoError source;
};
struct Read {
    connection::ConnectionAddress address;
    protocol::LoadError source;
};
struct UnexpectedError {
    connection::ConnectionAddress address;
    postgre_sql_errors::PostgreError error;
};
enum class Kind { NoCancelKey, Connect, Send, Read, UnexpectedError };
}  // namespace cancel_error_variants

class CancelError final
    : public errors::VariantError<cancel_error_variants::Kind, cancel_error_variants::NoCancelKey,
                                  cancel_error_variants::Connect, cancel_error_variants::Send,
                                  cancel_error_variants::Read, cancel_error_variants::UnexpectedError> {
public:
    using VariantError::VariantError;
    std::string message() const override;
};

// The error and, per cause, "caused by " and its text, each ending in a line break.
std::string cancel_error_text(const CancelError& error);

// The 16 bytes: length 16, code 80877102, process id, secret key.
std::array<std::uint8_t, 16> cancel_request_bytes(const protocol::CancelKey& key);

boost::asio::awaitable<errors::Result<void, CancelError>> send_cancel_request(const Backend& backend,
                                                                              bool read_replies);

// True when the cancel request was delivered (and, with `read_replies`, the
// server ended the cancel connection) within `limit`.
boost::asio::awaitable<bool> cancel_with_timeout(const Backend& backend, runtime::Duration limit, bool read_replies);

}  // namespace servers_pool::server
