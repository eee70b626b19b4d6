// Fuzz target: the metrics collector's reply to a producer's Hello, read from
// its socket as the producer does (frame length, then the body); a decoded
// reply encodes back to a body that decodes to the same reply.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "fuzz/targets.hpp"
#include "ipc_spsc/messages.hpp"
#include "ipc_spsc/protocol.hpp"

namespace fuzz {

namespace {

// Both ends of a Unix stream socket pair, closed on every path.
struct SocketPair {
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            fail("socketpair failed");
        }
    }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
};

// The socket's buffer takes a whole input of libFuzzer's usual lengths.
constexpr std::size_t largest_input = 64 * 1024;

}  // namespace

void collector_reply(Input input) {
    if (input.size() > largest_input) {
        return;
    }
    SocketPair pair;
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t sent = ::send(pair.fds[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (sent <= 0) {
            fail("writing the reply into the socket pair failed");
        }
        written += static_cast<std::size_t>(sent);
    }
    ::shutdown(pair.fds[1], SHUT_WR);
    auto reply = ipc_spsc::receive_reply(pair.fds[0], std::nullopt);
    if (!reply) {
        (void)fmt::format("{}", errors::ErrorChain{reply.error()});
        return;
    }
    const std::string shown = ipc_spsc::debug_text(*reply);
    auto again = ipc_spsc::decode_reply(ipc_spsc::encode_body(*reply));
    if (!again || ipc_spsc::debug_text(*again) != shown) {
        fail(fmt::format("{} does not come back from its body", shown));
    }
}

}  // namespace fuzz
