// The pool handle: backend requests, not-read-only reports and the shared slots.
#include "servers_pool/pool/pool_handle.hpp"

#include <utility>

namespace servers_pool::pool {

PoolHandle::PoolHandle()
    : PoolHandle(runtime::mpsc::unbounded<PutBackend>().first, runtime::mpsc::bounded<BackendRequest>(1).first,
                 runtime::mpsc::unbounded<std::uint64_t>().first, runtime::watch::channel<SharedText>(nullptr).second) {
}

PoolHandle::PoolHandle(PutBackSender put_back, RequestSender requests, NotReadOnlySender not_read_only,
                       ServerVersionWatch server_version)
    : put_back_(std::move(put_back)),
      requests_(std::move(requests)),
      not_read_only_(std::move(not_read_only)),
      available_(std::make_shared<std::atomic<bool>>(false)),
      server_version_(std::move(server_version)) {}

boost::asio::awaitable<errors::Result<PooledBackend, ObtainError>> PoolHandle::request_backend(
    BackendRequestKind kind, SharedText user, SharedText database, runtime::AbortHandle abort_handle) {
    auto [reply_tx, reply_rx] = runtime::oneshot::channel<BackendReply>();
    BackendRequest request{kind, std::move(user), std::move(database), std::move(abort_handle), std::move(reply_tx)};
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(ObtainError(Unavailable{}));
    }
    auto reply = co_await reply_rx.recv();
    if (!reply) {
        co_return std::unexpected(ObtainError(Unavailable{}));
    }
    if (!*reply) {
        co_return std::unexpected(ObtainError(NoSuchBackend{std::move(reply->error())}));
    }
    ObtainedBackend& obtained = **reply;
    co_return PooledBackend(std::move(obtained.backend), put_back_, obtained.read_only, obtained.role);
}

void PoolHandle::report_not_read_only(std::uint64_t hash) { (void)not_read_only_.send(hash); }

SharedText PoolHandle::read_shared_slot() const { return *server_version_.borrow(); }

}  // namespace servers_pool::pool
