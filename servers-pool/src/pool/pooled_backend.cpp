// Giving a relay's backend back to the pool when its handle is dropped.
#include "servers_pool/pool/pooled_backend.hpp"

#include <utility>

namespace servers_pool::pool {

PooledBackend::PooledBackend(server::BackendBox backend, PutBackSender put_back, bool read_only, BackendRole role,
                             server::SharedState home)
    : backend_(std::move(backend)),
      put_back_(std::move(put_back)),
      home_(std::move(home)),
      read_only_(read_only),
      role_(role) {}

PooledBackend::PooledBackend(PooledBackend&& other) noexcept
    : owed_ready_for_query(other.owed_ready_for_query),
      needs_reset(other.needs_reset),
      request_running(other.request_running),
      keep_mark(other.keep_mark),
      close_mark(other.close_mark),
      backend_(std::move(other.backend_)),
      put_back_(std::move(other.put_back_)),
      home_(std::move(other.home_)),
      read_only_(other.read_only_),
      role_(other.role_) {
    other.backend_.reset();
}

PooledBackend& PooledBackend::operator=(PooledBackend&& other) noexcept {
    if (this != &other) {
        give_back();
        backend_ = std::move(other.backend_);
        other.backend_.reset();
        put_back_ = std::move(other.put_back_);
        home_ = std::move(other.home_);
        owed_ready_for_query = other.owed_ready_for_query;
        needs_reset = other.needs_reset;
        request_running = other.request_running;
        keep_mark = other.keep_mark;
        close_mark = other.close_mark;
        read_only_ = other.read_only_;
        role_ = other.role_;
    }
    return *this;
}

PooledBackend::~PooledBackend() { give_back(); }

void PooledBackend::give_back() noexcept {
    if (!backend_) {
        return;
    }
    const bool clean = !needs_reset && !request_running && owed_ready_for_query == 0 && !close_mark;
    if (home_ && clean && !backend_->up_down.is_down()) {
        backend_ = server::put_back_through_lane(home_, std::move(backend_));
        home_.reset();
        if (!backend_) {
            return;
        }
    }
    home_.reset();
    PutBackend put{std::move(backend_), needs_reset, request_running || owed_ready_for_query != 0, owed_ready_for_query,
                   false};
    // A backend reported down through this handle, or whose stream position
    // the relay lost, is closed, but by the pool, so that it also leaves its
    // server's running backends and in-use gauge.
    put.close = put.backend->up_down.is_down() || close_mark;
    // A closed channel hands the backend back inside the error, which closes it.
    (void)put_back_.send(std::move(put));
}

}  // namespace servers_pool::pool
