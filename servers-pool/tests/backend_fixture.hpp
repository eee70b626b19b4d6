#pragma once
// Backends for the pool's unit tests: a real Unix stream pair stands for the
// server connection, and the statistics and up/down channels are kept open.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "servers_pool/cluster/up_down.hpp"
#include "servers_pool/server/backend.hpp"
#include "stats/stats.hpp"

namespace servers_pool::testing {

class BackendFixture {
public:
    BackendFixture()
        : stats_(runtime::mpsc::unbounded<stats::StatsMessage>()),
          up_down_(runtime::mpsc::unbounded<cluster::UpDownReport>()) {}

    // A backend of server `server_id` at `address`, its socket on `loop`
    // (`io` by default); the other end of its stream is kept in `peers`.
    server::Backend make(std::uint64_t server_id = 0, server::Address address = server::Address::tcp("db", 5432),
                         boost::asio::io_context* loop = nullptr) {
        boost::asio::local::stream_protocol::socket ours(loop != nullptr ? *loop : io), theirs(io);
        boost::asio::local::connect_pair(ours, theirs);
        peers.push_back(std::move(theirs));
        const auto now = server::Clock::now();
        return server::Backend{
            .id = server::next_backend_id(),
            .server_id = server_id,
            .address = address,
            .connection_address = *connection::IpSocketAddress::parse("127.0.0.1:5432"),
            .stream = connection::ConnectionStream(std::move(ours)),
            .cancel_key = std::nullopt,
            .user = server::make_shared_text("alice"),
            .database = server::make_shared_text("shop"),
            .server_version = nullptr,
            .registration = stats::BackendRegistration(0, stats_.first),
            .up_down = cluster::UpDownReporter(address, up_down_.first),
            .lifetime_deadline = now + std::chrono::hours(1),
            .last_use = now,
            .idle_expiration = now + std::chrono::hours(1),
        };
    }

    server::BackendBox make_box(std::uint64_t server_id = 0, boost::asio::io_context* loop = nullptr) {
        return std::make_unique<server::Backend>(make(server_id, server::Address::tcp("db", 5432), loop));
    }

    cluster::UpDownReceiver& up_down_reports() { return up_down_.second; }
    const cluster::UpDownSender& up_down_sender() const { return up_down_.first; }

    boost::asio::io_context io;
    std::vector<boost::asio::local::stream_protocol::socket> peers;

private:
    std::pair<stats::StatsSender, stats::StatsReceiver> stats_;
    std::pair<cluster::UpDownSender, cluster::UpDownReceiver> up_down_;
};

}  // namespace servers_pool::testing
