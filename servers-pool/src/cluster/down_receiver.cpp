// The pool's end of a primary watch: telling a lost primary from a watch that closed.
#include "servers_pool/cluster/down_receiver.hpp"

namespace servers_pool::cluster {

boost::asio::awaitable<MasterWatchOutcome> DownReceiver::wait_master_down() {
    auto outcome = co_await runtime::select(*this);
    co_return std::get<0>(outcome);
}

std::optional<MasterWatchOutcome> DownReceiver::poll_select(const runtime::SelectContext&) {
    if (!primary_) {
        return MasterWatchOutcome::Down;
    }
    // Checked before the value: a sender that sends and then goes is seen
    // with its last value.
    const bool closed = !watch_.has_changed().has_value();
    const bool same = [&] {
        auto current = watch_.borrow_and_update();
        return current->has_value() && **current == *primary_;
    }();
    if (!same) {
        primary_.reset();
        return MasterWatchOutcome::Down;
    }
    if (closed) {
        return MasterWatchOutcome::Closed;
    }
    return std::nullopt;
}

}  // namespace servers_pool::cluster
