#pragma once
// A stand-in HTTP/2 server (plain TCP, prior knowledge) for tests of HTTP/2
// clients. It listens on a loopback address only (127.0.0.1 unless another
// of 127/8 is asked for), on a port of its own, and serves on
// a thread of its own. Each method and path has a script of replies (status,
// body, delay, or no answer at all), taken in turn; the last one repeats.
// Every request is recorded with its method, path, `:authority` and the
// number of the connection it came on.
//
//   auto server = testkit::require(testkit::Http2StandIn::start());
//   server->script("GET", "/info", {{.status = 410}, {.status = 200, .body = "{}"}});
//   ... client requests http://127.0.0.1:<server->port()>/info ...
//   EXPECT_EQ(server->requests().size(), 2u);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class Http2StandIn {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // How long the answer waits before it goes out.
        std::chrono::milliseconds delay{0};
        // Never answer.
        bool hang = false;
    };
    struct Seen {
        std::string method;
        std::string path;
        std::string authority;
        // Counted from 1 in the order the server accepted its connections.
        int connection = 0;
    };

    // `address`: an IPv4 loopback address; any other is refused.
    static errors::Result<std::unique_ptr<Http2StandIn>, errors::IoError> start(
        const std::string& address = "127.0.0.1");
    ~Http2StandIn();
    Http2StandIn(const Http2StandIn&) = delete;
    Http2StandIn& operator=(const Http2StandIn&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "127.0.0.1:<port>" (its address and port).
    std::string authority() const;

    // Replaces the script of `method` `path`; an unscripted request gets 404.
    void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
    std::vector<Seen> requests() const;
    int connections() const;

    struct Impl;

private:
    Http2StandIn() = default;
    Reply next_reply(const std::string& method, const std::string& path);

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::string address_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripts_;
    std::vector<Seen> seen_;
    int connections_ = 0;
    std::thread thread_;

    friend struct Http2StandInSession;
};

}  // namespace testkit
