/*
 * Waits through detail::wait_one; the Notify must outlive the returned coroutine.
 */
#include "runtime/notify.hpp"

namespace runtime {

boost::asio::awaitable<void> Notify::notified() { co_await detail::wait_one(*this); }

}  // namespace runtime
