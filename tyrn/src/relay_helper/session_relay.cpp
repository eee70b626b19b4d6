// Runs the relay for one ready client session.
#include "tyrn/relay_helper/session_relay.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "relay/relay.hpp"

namespace tyrn::relay_helper {

namespace {

relay::RelayMode relay_mode_of(config::RelayMode mode) {
    switch (mode) {
        case config::RelayMode::Session: return relay::RelayMode::Session;
        case config::RelayMode::LoadBalancer: return relay::RelayMode::LoadBalancer;
        case config::RelayMode::Smart: break;
    }
    return relay::RelayMode::Smart;
}

// A configured duration as nanoseconds; one too long for them is no limit.
std::chrono::nanoseconds nanoseconds_of(const config_reader::Duration& duration) {
    constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    if (duration.seconds >= static_cast<std::uint64_t>(max / 1'000'000'000) - 1) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::seconds(duration.seconds) + std::chrono::nanoseconds(duration.nanos);
}

servers_pool::server::SharedText shared_text(const c_strings::CString& text) {
    return servers_pool::server::make_shared_text(std::string(text.text()));
}

}  // namespace

boost::asio::awaitable<errors::Result<void, errors::BoxedError>> run_session_relay(RelayStart start) {
    // The stream stays alive as long as this relay uses it.
    std::shared_ptr<connection::ConnectionStream> stream = start.stream;
    relay::RelayArgs args{
        .client = stream.get(),
        .client_description = fmt_client_description(start.description),
        .user = shared_text(*start.description.user),
        .database = shared_text(*start.description.database),
        .pool = std::move(start.pool),
        .arena = std::move(start.arena),
        .mode = relay_mode_of(start.relay_mode),
        .client_wait_limit = nanoseconds_of(start.client_wait_limit),
        .cancel = start.cancel ? std::move(*start.cancel) : relay::cancel_channel().second,
        .session_task = std::move(start.session_task),
    };
    relay::Relay relay = relay::new_relay(std::move(args));
    auto ended = co_await relay::run_relay(relay);
    if (!ended) {
        co_return std::unexpected(errors::BoxedError(std::move(ended.error())));
    }
    co_return errors::Result<void, errors::BoxedError>{};
}

}  // namespace tyrn::relay_helper
