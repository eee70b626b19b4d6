// A ready session's relay: the relay package's, over the session's stream.
#include <chrono>
#include <string>

#include "relay/relay.hpp"
#include "tyrn/relay_helper/client_session.hpp"

namespace tyrn::relay_helper {

boost::asio::awaitable<errors::Result<void, errors::BoxedError>> run_relay(RelayStart start) {
    // The frame keeps the stream alive for as long as the relay uses it.
    const std::shared_ptr<connection::ConnectionStream> stream = start.stream;
    relay::RelayArgs args{
        .client = stream.get(),
        .client_description = fmt_client_description(start.description),
        .user = servers_pool::server::make_shared_text(std::string(start.description.user->text())),
        .database = servers_pool::server::make_shared_text(std::string(start.description.database->text())),
        .pool = std::move(start.pool),
        .arena = std::move(start.arena),
        .mode = static_cast<relay::RelayMode>(start.relay_mode),
        .client_wait_limit = start.client_wait_limit.to_nanoseconds(),
        .cancel = std::move(*start.cancel),
        .session_task = std::move(start.session_task),
    };
    relay::Relay running = relay::new_relay(std::move(args));
    auto ended = co_await relay::run_relay(running);
    if (!ended) {
        co_return std::unexpected(errors::BoxedError(std::move(ended.error())));
    }
    co_return errors::Result<void, errors::BoxedError>{};
}

}  // namespace tyrn::relay_helper
