// The producer's handshake with the collector.
#include "ipc_spsc/client.hpp"

#include "errors/variant_error.hpp"
#include "ipc_spsc/protocol.hpp"
#include "logging/logger.hpp"

namespace ipc_spsc {

namespace {
constexpr std::string_view log_target = "ipc_spsc::client";
}  // namespace

errors::Result<Producer, ProducerError> open_producer(const DomainSocketAddress& address, Deadline deadline) {
    // From here on the descriptor belongs to `socket`, so each early return below closes the
    // connection.
    auto socket = connect_domain_socket(address, deadline);
    if (!socket) {
        return std::unexpected(ProducerError(ProducerError::DomainSocket{std::move(socket.error())}));
    }
    // The deadline is a point in time, not a duration: if it was 2 s away and connecting took 1.5
    // s, the Hello and the reply share the remaining 0.5 s.
    if (auto sent = send_message(socket->get(), Hello{}, deadline); !sent) {
        return std::unexpected(ProducerError(ProducerError::Hello{std::move(sent.error())}));
    }
    auto reply = receive_reply(socket->get(), deadline);
    if (!reply) {
        return std::unexpected(ProducerError(ProducerError::Reply{std::move(reply.error())}));
    }
    if (const auto* wrong = std::get_if<WrongVersion>(&*reply)) {
        return std::unexpected(ProducerError(ProducerError::VersionMismatch{wrong->supported_version}));
    }
    // Cannot throw: Reply has two alternatives and WrongVersion has just been ruled out.
    const auto& created = std::get<QueueCreated>(*reply);
    TYRN_LOG_DEBUG(log_target, "Connected producer to a queue '{}', length = {}, batch_size = {}", created.name,
                   created.length, created.batch_size);
    // decode_reply has already refused a zero length or batch size, so neither reaches this call.
    // If opening fails, the socket is still owned here and closes on return.
    auto queue = mc_ring_buffer::SharedQueue::open(created.name, created.length, created.batch_size);
    if (!queue) {
        return std::unexpected(ProducerError(ProducerError::OpenProducer{created.name, std::move(queue.error())}));
    }
    return Producer(std::move(*socket), std::move(*queue));
}

}  // namespace ipc_spsc
