#pragma once
// Signal streams (SIGINT, SIGUSR1, ...). The first stream for a signal
// installs a handler that stays for the life of the process, so the default
// action never comes back. Each stream sees the signals that arrive after it
// was made; several arrivals before a receive coalesce into one.
//
//   auto stream = runtime::SignalStream::listen(SIGUSR1);   // Result<_, IoError>
//   co_await stream->recv();

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "runtime/select.hpp"

namespace runtime {

namespace detail {
struct SignalSlot;
}

// A select source giving std::monostate.
class SignalStream {
public:
    static errors::Result<SignalStream, errors::IoError> listen(int signal_number);

    // Completes at the next arrival (or at once if one came since the last).
    boost::asio::awaitable<void> recv();

    std::optional<std::monostate> poll_select(const SelectContext&);
    void watch_select(const SelectContext& ctx);
    void unwatch_select(const SelectContext& ctx);

private:
    SignalStream(std::shared_ptr<detail::SignalSlot> slot, std::uint64_t seen) : slot_(std::move(slot)), seen_(seen) {}

    std::shared_ptr<detail::SignalSlot> slot_;
    std::uint64_t seen_;
};

}  // namespace runtime
