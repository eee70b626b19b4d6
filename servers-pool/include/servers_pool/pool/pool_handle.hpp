#pragma once
// The handle through which the rest of the pooler reaches the server pool.
// Cloned freely; every clone shares the one availability flag.

#include <atomic>
#include <memory>

namespace servers_pool::pool {

class PoolHandle {
public:
    // A handle whose availability flag starts false.
    PoolHandle() : available_(std::make_shared<std::atomic<bool>>(false)) {}

    // Whether some backend can be handed out now; only the pool actor writes it.
    bool is_available() const noexcept { return available_->load(std::memory_order_relaxed); }

    // A further reference to the flag, for its one writer.
    std::shared_ptr<std::atomic<bool>> availability_flag() const { return available_; }

private:
    std::shared_ptr<std::atomic<bool>> available_;
};

}  // namespace servers_pool::pool
