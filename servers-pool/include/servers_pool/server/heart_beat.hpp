#pragma once
// The heart beat of one server address: idle backends unused for at least one
// interval are taken out of the queue one at a time; expired ones are closed,
// the others asked "SELECT true" and put back, and the server reported up or
// down. One task per `ServerShared`, ending once the state is stopped.
// Log target servers_pool::server::heart_beat.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/variant_error.hpp"
#include "protocol/single_value.hpp"
#include "runtime/time.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server {

struct ServerSharedState;

inline constexpr const char* heart_beat_query_text = "SELECT true";

namespace heart_beat_error_variants {
struct Query {
    std::string query;
    protocol::async_simple_query::single_value::Error source;
};
struct InvalidResponse {
    std::string query;
    std::optional<std::string> value;  // nothing for NULL
};
// The server did not answer within the check's limit.
struct TimedOut {
    std::string query;
    runtime::Elapsed source;
};
enum class Kind { Query, InvalidResponse, TimedOut };
}  // namespace heart_beat_error_variants

class HeartBeatError final
    : public errors::VariantError<heart_beat_error_variants::Kind, heart_beat_error_variants::Query,
                                  heart_beat_error_variants::InvalidResponse, heart_beat_error_variants::TimedOut> {
public:
    using VariantError::VariantError;
    std::string message() const override;
};

// A hung server must not hold the heart beat for ever: one check gets the
// interval or this, whichever is longer.
inline constexpr std::chrono::seconds heart_beat_check_floor{10};

// One check of one backend, bounded by `limit`.
boost::asio::awaitable<errors::Result<void, HeartBeatError>> check_backend(Backend& backend, runtime::Duration limit);

boost::asio::awaitable<void> heart_beat_query(std::shared_ptr<ServerSharedState> state, runtime::Duration interval);

}  // namespace servers_pool::server
