#pragma once
// Opening a producer: connect to the collector, say Hello, take its
// QueueCreated and open the shared-memory ring it names. The Producer owns
// the connected socket (for Meta announcements) and the mapped ring (for
// samples); dropping it publishes pending samples, unmaps the ring and
// closes the socket, in that order.
//
//   auto producer = ipc_spsc::open_producer(address, Clock::now() + 2s);
//   producer->queue().push(id, kind, value);
//   ipc_spsc::send_message(producer->socket(), meta, deadline);
//
// Log target "ipc_spsc::client".

#include "errors/error.hpp"
#include "ipc_spsc/domain_socket_address.hpp"
#include "ipc_spsc/errors.hpp"
#include "ipc_spsc/socket.hpp"
#include "mc_ring_buffer/shared_queue.hpp"

namespace ipc_spsc {

class Producer {
public:
    Producer(UniqueFd socket, mc_ring_buffer::SharedQueue queue) noexcept
        : socket_(std::move(socket)), queue_(std::move(queue)) {}

    int socket() const noexcept { return socket_.get(); }
    mc_ring_buffer::SharedQueue& queue() noexcept { return queue_; }

private:
    // Declared first, so destroyed last: the ring is published and unmapped
    // before the collector sees the connection end.
    UniqueFd socket_;
    mc_ring_buffer::SharedQueue queue_;
};

// One deadline bounds the connection, the Hello and the reply; opening the
// ring is local and has none.
errors::Result<Producer, ProducerError> open_producer(const DomainSocketAddress& address, Deadline deadline);

}  // namespace ipc_spsc
