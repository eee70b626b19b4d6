// The benchmark's byte forwarder: what the extra hop through any relay costs on this machine.
//
// Each client connection gets its own server connection and two threads, one
// per direction, each blocking in recv() and then send()ing what came: no
// parsing, no pooling, no event loop. Against PostgreSQL reached directly,
// its TPS is the most any pooler in the same place can give, and its CPU per
// transaction the least a relay that sleeps between messages spends.
//
//   build/release/bench/bench-forwarder LISTEN_PORT SERVER_HOST SERVER_PORT
//
// It listens on 127.0.0.1 only, prints "listening" once it does, and runs
// until a signal ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void set_no_delay(int socket) {
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies from `from` to `to` until `from` ends or either side fails, then
// ends the write side of `to`, so that the peer sees the end too.
void pump(int from, int to) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            break;
        }
        ssize_t sent = 0;
        while (sent < got) {
            const ssize_t now = send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (now <= 0) {
                shutdown(to, SHUT_WR);
                return;
            }
            sent += now;
        }
    }
    shutdown(to, SHUT_WR);
}

// Both directions of one client, then both sockets closed.
void serve(int client, int server) {
    try {
        std::thread back([client, server] { pump(server, client); });
        pump(client, server);
        back.join();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "bench-forwarder: no thread for a client's replies: %s\n", error.what());
    }
    close(client);
    close(server);
}

int connect_to(const sockaddr_in& address) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) {
        return -1;
    }
    if (connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(server);
        return -1;
    }
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LISTEN_PORT SERVER_HOST SERVER_PORT\n", argv[0]);
        return 2;
    }
    const auto listen_port = parse_port(argv[1]);
    const auto server_port = parse_port(argv[3]);
    sockaddr_in server_address{};
    server_address.sin_family = AF_INET;
    if (!listen_port || !server_port || inet_pton(AF_INET, argv[2], &server_address.sin_addr) != 1) {
        std::fprintf(stderr, "bench-forwarder: a port is 1-65535 and the server an IPv4 address\n");
        return 2;
    }
    server_address.sin_port = htons(*server_port);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in listen_address{};
    listen_address.sin_family = AF_INET;
    listen_address.sin_port = htons(*listen_port);
    listen_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&listen_address), sizeof listen_address) != 0 ||
        listen(listener, 4096) != 0) {
        std::fprintf(stderr, "bench-forwarder: cannot listen on 127.0.0.1:%u: %s\n", unsigned{*listen_port},
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EINTR && errno != ECONNABORTED) {
                std::fprintf(stderr, "bench-forwarder: accept: %s\n", std::strerror(errno));
                sleep(1);  // out of descriptors, say: let some connections end
            }
            continue;
        }
        const int server = connect_to(server_address);
        if (server < 0) {
            std::fprintf(stderr, "bench-forwarder: cannot reach the server: %s\n", std::strerror(errno));
            close(client);
            continue;
        }
        set_no_delay(client);
        set_no_delay(server);
        try {
            std::thread(serve, client, server).detach();
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "bench-forwarder: no thread for a client: %s\n", error.what());
            close(client);
            close(server);
        }
    }
}
