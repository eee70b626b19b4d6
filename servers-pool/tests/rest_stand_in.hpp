#pragma once
// For tests: stand-ins for the REST APIs of cluster nodes, each a listener
// on 127.0.0.1 (a port of its own) that answers every request with the
// node's current status after the node's delay, with the node's body, over
// plain HTTP or TLS. Runs as tasks of the current runtime; dropping the
// stand-in stops its listeners.
//
//   auto nodes = co_await RestStandIn::start({{.status = 200}, {.status = 503}});
//   nodes.url(0, "/patroni/");     // http://127.0.0.1:<port>/patroni/
//   nodes.node(1).set_status(200);
//   nodes.node(0).requests();      // the targets asked for so far

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace servers_pool::testing {

struct StandInBehaviour {
    unsigned status = 200;
    std::chrono::milliseconds delay{0};
    std::string body = R"({"state": "running", "role": "stand-in"})";
    // Serve TLS with this certificate chain and key instead of plain HTTP.
    std::optional<std::filesystem::path> tls_chain_pem{};
    std::optional<std::filesystem::path> tls_key_pem{};
};

struct StandInRequest {
    std::string method;
    std::string target;
    std::string host;                 // the Host header
    std::vector<std::string> fields;  // the names of every header, in order
    std::size_t body_size = 0;
};

class StandInNode {
public:
    explicit StandInNode(StandInBehaviour behaviour) : behaviour_(std::move(behaviour)), status_(behaviour_.status) {}

    void set_status(unsigned status) { status_.store(status); }
    unsigned status() const { return status_.load(); }
    void set_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }
    std::chrono::milliseconds delay() const { return std::chrono::milliseconds(delay_ms_.load()); }

    std::vector<StandInRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    void record(StandInRequest request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }

    const StandInBehaviour& behaviour() const noexcept { return behaviour_; }
    std::uint16_t port = 0;

private:
    StandInBehaviour behaviour_;
    std::atomic<unsigned> status_;
    std::atomic<std::int64_t> delay_ms_{behaviour_.delay.count()};
    mutable std::mutex mutex_;
    std::vector<StandInRequest> requests_;
};

class RestStandIn {
public:
    static boost::asio::awaitable<RestStandIn> start(std::vector<StandInBehaviour> nodes);

    StandInNode& node(std::size_t index) { return *nodes_.at(index); }
    std::size_t size() const noexcept { return nodes_.size(); }
    // "http://127.0.0.1:<port><path>" ("https://localhost:..." for a TLS node,
    // whose certificate names localhost).
    std::string url(std::size_t index, std::string_view path = "/") const;

private:
    std::vector<std::shared_ptr<StandInNode>> nodes_;
    runtime::TaskSet<void> listeners_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t closed_port();

// Runs `make_task()` as the main task of a new runtime with two workers,
// within `limit`; throws when it did not finish (or panicked), failing the
// test. Use EXPECT_* inside: ASSERT_* cannot return from a coroutine.
template <typename F>
void run_in_runtime(F make_task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    runtime::Runtime rt(2);
    auto finished = rt.block_on([&]() -> boost::asio::awaitable<bool> {
        auto task = make_task();
        auto limited = co_await runtime::timeout(limit, std::move(task));
        co_return limited.has_value();
    });
    rt.shutdown(std::chrono::seconds(5));
    if (!finished) {
        throw std::runtime_error(finished.error().message());
    }
    if (!*finished) {
        throw std::runtime_error("the test's coroutine did not finish in time");
    }
}

}  // namespace servers_pool::testing
