// The relay's run loop and construction.
#include "relay/relay.hpp"

#include <vector>

#include "metrics_collector/metrics.hpp"
#include "runtime/runtime.hpp"
#include "steps.hpp"

namespace relay {

// Drives a relay as a state machine: run_relay takes the state out of the Relay, hands it to the
// step for that direction and stores the state the step returns, until a step fails or the state
// names no direction. The steps share the Relay's tracker and backend input; from these
// apply_marks records on the pooled backend how the exchange left it, and keeps_backend tells
// whether the next state still carries it. start_with_settings belongs before run_relay, as in
// session mode it puts the backend into the state the loop starts from.
std::pair<CancelSender, CancelReceiver> cancel_channel() { return runtime::mpsc::bounded<std::monostate>(1); }

std::string_view role_name(servers_pool::pool::BackendRole role) noexcept {
    return role == servers_pool::pool::BackendRole::Replica ? "Replica" : "Master";
}

namespace detail {

namespace {
// Copies kept per worker: about as many as its relays have batches in flight.
constexpr std::size_t kept_copies = 16;
thread_local std::vector<MessageCopy> spare_copies;
}  // namespace

MessageCopy take_message_copy() {
    MessageCopy copy;
    if (!spare_copies.empty()) {
        copy = std::move(spare_copies.back());
        spare_copies.pop_back();
    }
    // A fresh copy allocates here; a recycled one already has this capacity, so nothing is
    // allocated.
    copy.reserve(message_copy_capacity);
    return copy;
}

void give_back_message_copy(MessageCopy copy) noexcept {
    // A copy that grew past the standard capacity is dropped, so one large message does not pin
    // its memory in the list. With 16 spares held, a seventeenth is freed too.
    if (copy.capacity() != message_copy_capacity || spare_copies.size() >= kept_copies) {
        return;
    }
    copy.clear();
    try {
        spare_copies.push_back(std::move(copy));
    } catch (...) {
        // Out of memory for the list: the copy is freed instead.
    }
}

void apply_marks(const Relay& relay, PooledBackend& backend) noexcept {
    const ExchangeTracker& tracker = relay.tracker;
    const bool settled = tracker.settled();
    const std::optional<std::uint64_t> owed = tracker.owed_ready_for_query();
    backend.keep_mark = tracker.prepared() || tracker.listened() || tracker.set_settings();
    if (tracker.set_settings()) {
        // Only ever raised here: a later call with no settings seen leaves it true.
        backend.backend().settings_unknown = true;
    }
    backend.needs_reset = !settled || tracker.status() != protocol::Readiness::Idle || backend.keep_mark ||
                          relay.args.mode == RelayMode::Session;
    backend.request_running = !settled;
    backend.owed_ready_for_query = owed.value_or(0);
    // An unknown count was stored as 0 just above, which looks like nothing owed, so an unsettled
    // exchange without a count must set this mark. Unsettled with 2 owed, a known position and no
    // cut message leaves it false.
    backend.close_mark = tracker.position_unknown() || (!settled && !owed) || relay.backend_input.inside_message();
}

// Tests the same conditions as needs_reset in apply_marks; change both together, or a backend
// could be given up here while still marked for a reset.
bool keeps_backend(const Relay& relay) noexcept {
    const ExchangeTracker& tracker = relay.tracker;
    return relay.args.mode == RelayMode::Session || !tracker.settled() ||
           tracker.status() != protocol::Readiness::Idle || tracker.prepared() || tracker.listened() ||
           tracker.set_settings();
}

}  // namespace detail

Relay new_relay(RelayArgs args) {
    Relay relay{std::move(args), ClientToServer{}, {}, {}, ExchangeTracker{}, BackendInput{}, false, std::nullopt, {}};
    relay.obtain_metric = metrics_collector::register_metric("tyrn.obtain_backend");
    relay.obtain_failed_metric = metrics_collector::register_metric("tyrn.obtain_backend_failed");
    relay.home_worker = runtime::Runtime::current_worker_index();
    return relay;
}

boost::asio::awaitable<errors::Result<SessionSettings, RelayError>> start_with_settings(Relay& relay) {
    auto obtained = co_await detail::obtain_live_backend(relay, servers_pool::pool::BackendRequestKind::read_write());
    if (!obtained) {
        co_return std::unexpected(std::move(obtained.error()));
    }
    auto values = co_await detail::put_client_settings(relay, *obtained, true);
    // Outside session mode, or when the settings failed, the backend is not stored and leaves with
    // this coroutine.
    if (values && relay.args.mode == RelayMode::Session) {
        relay.state = ClientToServer{std::move(*obtained), std::nullopt};
    }
    co_return values;
}

boost::asio::awaitable<errors::Result<void, RelayError>> run_relay(Relay& relay) {
    for (;;) {
        // The state is moved out, so after a failed step the relay holds monostate, and another
        // run_relay would return success at once.
        RelayState state = std::exchange(relay.state, std::monostate{});
        errors::Result<RelayState, RelayError> next = RelayState(Finished{});
        if (auto* to_server = std::get_if<ClientToServer>(&state)) {
            next = co_await detail::relay_client_to_server(relay, std::move(*to_server));
        } else if (auto* to_client = std::get_if<ServerToClient>(&state)) {
            next = co_await detail::relay_server_to_client(relay, std::move(*to_client));
        } else {
            co_return errors::Result<void, RelayError>{};
        }
        if (!next) {
            co_return std::unexpected(std::move(next.error()));
        }
        relay.state = std::move(*next);
    }
}

}  // namespace relay
