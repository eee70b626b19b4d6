// The database server going away and coming back, through a proxy in front
// of the scratch PostgreSQL that the test stops (refusing and cutting every
// connection) and starts again on the same port.
#include <array>
#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "testkit/ports.hpp"

namespace servers_pool::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Relays bytes between clients and the target, on a thread of its own. The acceptor and the
// relayed sockets are touched on that thread alone: start() and stop() post their work there and
// wait for it, so neither needs a lock.
class Proxy {
public:
    // The thread starts in the body, when the members are already initialised, and before start(),
    // which waits for a handler that this thread has to run.
    explicit Proxy(tcp::endpoint target) : target_(target), work_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] { io_.run(); });
        start();
    }
    ~Proxy() {
        // stop() waits for a posted handler, so it has to come while io_ still runs. The thread is
        // joined last, since destroying a joinable std::thread ends the process.
        stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // Binds the same port at each call, so an address given out before stop() is valid again after
    // the next start().
    void start() {
        run_on_io([this] {
            acceptor_ = std::make_unique<tcp::acceptor>(io_);
            tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port_);
            acceptor_->open(at.protocol());
            // Connections cut by stop() can linger in TIME_WAIT on this port, and without this
            // option the bind of a second start() could fail on them.
            acceptor_->set_option(tcp::acceptor::reuse_address(true));
            acceptor_->bind(at);
            acceptor_->listen();
            port_ = acceptor_->local_endpoint().port();
            accept();
        });
    }

    // Refuses new connections and cuts the open ones.
    void stop() {
        run_on_io([this] {
            // Closing the acceptor ends the pending accept with an error, on which its handler
            // returns without accepting again.
            if (acceptor_) acceptor_->close();
            acceptor_.reset();
            for (auto& socket : sockets_) {
                boost::system::error_code ignored;
                // The error-code overload does not throw for a socket that pump() has closed
                // already.
                socket->close(ignored);
            }
            sockets_.clear();
        });
    }

private:
    // Runs `f` on the proxy's thread and returns when it is done. The wait also keeps `f` and
    // `done` alive, as the handler holds them by reference. Calling this from the proxy's own
    // thread would block forever.
    template <typename F>
    void run_on_io(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void accept() {
        acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket client) {
            if (ec) return;
            auto near = std::make_shared<tcp::socket>(std::move(client));
            auto far = std::make_shared<tcp::socket>(io_);
            // Both ends are listed before the connect completes, so stop() can also cut a
            // connection still being set up.
            sockets_.push_back(near);
            sockets_.push_back(far);
            far->async_connect(target_, [near, far](boost::system::error_code connect_ec) {
                if (connect_ec) return;
                pump(near, far);
                pump(far, near);
            });
            accept();
        });
    }

    // Copies one direction; a connection runs two of these. The next read starts after the write
    // has finished, so the shared buffer is not overwritten while in use. When a read fails or
    // meets the end, closing the other socket makes the opposite direction's read fail too, which
    // closes this one.
    static void pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
        auto buffer = std::make_shared<std::array<char, 16384>>();
        from->async_read_some(asio::buffer(*buffer), [from, to, buffer](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                boost::system::error_code ignored;
                to->close(ignored);
                return;
            }
            asio::async_write(*to, asio::buffer(buffer->data(), n),
                              [from, to, buffer](boost::system::error_code write_ec, std::size_t) {
                                  if (!write_ec) pump(from, to);
                              });
        });
    }

    tcp::endpoint target_;
    // Declared before the acceptor and the sockets, so it is destroyed after them; they need a
    // living context to close.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::list<std::shared_ptr<tcp::socket>> sockets_;
    // Below the ephemeral range, so that no outgoing connection takes it while the proxy is down.
    std::uint16_t port_ = testkit::free_loopback_port();
};

TEST(PoolRestart, BacksOffAndRefillsWhenTheServerComesBack) {
    testkit::PostgresEnv env;
    TYRN_REQUIRE_POSTGRES(env);
    logging::LogCapture log(logging::Level::Debug);
    Proxy proxy(tcp::endpoint(asio::ip::make_address(env.host), env.port));

    auto settings = pg_server(env, {entry(env.user_trust, std::nullopt, 1, 1, 2)});
    // The pool is pointed at the proxy, while the proxy keeps the real server's address as its
    // target.
    settings.global.cluster = server::Address(
        server::TcpFixed{*connection::IpSocketAddress::parse("127.0.0.1:" + std::to_string(proxy.port()))});
    settings.global.heart_beat_interval = config_reader::Duration::from_millis(200);
    // Waits between 100 and 200 ms keep the retries far shorter than the 30 s allowed for the
    // request after the restart.
    back_off::BackOffConfig back_off{2, config_reader::Duration::from_millis(100),
                                     config_reader::Duration::from_millis(200)};
    PoolHarness pool(settings, back_off);
    {
        // The inner block gives up the backend before the proxy stops, because the heart beat is
        // expected to find it idle.
        auto backend = pool.request(env.user_trust, env.database);
        ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
        EXPECT_EQ(pool.exec(*backend, "SELECT 1").value, "1");
    }

    // The server goes away: the heart beat finds the idle backend dead, and
    // new attempts are refused and retried with back-off.
    proxy.stop();
    EXPECT_TRUE(PoolHarness::eventually([&] { return log.contains("is not alive anymore"); }));
    auto refused = pool.request(env.user_trust, env.database, pool::BackendRequestKind::read_write(), 2s);
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(PoolHarness::eventually([&] { return log.contains("will retry in"); }));

    // It comes back: the retries get through without a restart of the pool.
    proxy.start();
    auto backend = pool.request(env.user_trust, env.database, pool::BackendRequestKind::read_write(), 30s);
    ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
    EXPECT_EQ(pool.exec(*backend, "SELECT 1").value, "1");
}

}  // namespace
}  // namespace servers_pool::testing
