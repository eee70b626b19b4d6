// Fuzz target: the typed messages a client sends once logged in, taken apart
// by the relay's buffer as the relay does (header, kind, length, the SQL text
// of a Query or Parse and its hash) and passed on to a server stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "msg_relay/query_hash.hpp"
#include "msg_relay/relay_buffer.hpp"
#include "protocol/message_kind.hpp"
#include "run_io.hpp"

namespace fuzz {

namespace {

using protocol::FrontendMessageKind;

// Relays whole messages until the input ends or a message is refused; the
// number of input bytes passed on.
boost::asio::awaitable<std::uint64_t> relay_all(testkit::MemoryStream& client, testkit::MemoryStream& server,
                                                std::vector<std::byte>& storage) {
    msg_relay::RelayBuffer buffer(storage, false);
    std::uint64_t relayed = 0;
    for (;;) {
        auto header_bytes = co_await msg_relay::fetch_header(buffer, client, msg_relay::typed_header_length);
        if (!header_bytes) {
            break;
        }
        const msg_relay::TypedHeader typed = msg_relay::typed_header(*header_bytes);
        const auto kind = protocol::frontend_message_kind(typed.type);
        if (!kind || typed.raw_length < 4) {
            break;
        }
        const msg_relay::MessageHeader header{true, msg_relay::typed_header_length,
                                              static_cast<std::uint64_t>(typed.raw_length) - 4};
        if (*kind == FrontendMessageKind::Terminate) {
            break;
        }
        auto text = co_await msg_relay::query_text(buffer, header, *kind, client);
        if (text) {
            if (auto normalized = msg_relay::normalized_query_text(*text)) {
                (void)msg_relay::query_hash(*normalized);
            }
        } else {
            (void)fmt::format("{}", errors::ErrorChain{text.error()});
            const msg_relay::BufferError* pulled = text.error().buffer_error();
            if (pulled == nullptr || (pulled->kind() != msg_relay::BufferError::Kind::BufferTooSmall &&
                                      pulled->kind() != msg_relay::BufferError::Kind::NotEnoughSpace)) {
                break;
            }
        }
        auto passed = co_await msg_relay::relay_message(buffer, header, client, server, nullptr);
        if (!passed) {
            (void)fmt::format("{}", errors::ErrorChain{passed.error()});
            break;
        }
        relayed += header.header_length + header.body_length;
    }
    auto flushed = co_await buffer.flush(server, nullptr);
    if (!flushed) {
        fail(fmt::format("flushing into a memory stream failed: {}", errors::ErrorChain{flushed.error()}));
    }
    co_return relayed;
}

}  // namespace

void client_messages(Input input) {
    static boost::asio::io_context io;
    // Smaller than most arena chunks, so that long messages pass through in
    // pieces.
    std::vector<std::byte> storage(2048);
    for (const std::size_t read_size : {input.size() + 1, std::size_t{7}}) {
        testkit::MemoryStream client(io.get_executor(), script_of(input, read_size));
        testkit::MemoryStream server(io.get_executor());
        const std::uint64_t relayed = run_io(io, relay_all(client, server, storage));
        // Every message passed on reaches the server byte for byte, and so
        // does the part of a message the client stopped sending in.
        const std::string written = server.written();
        if (written.size() < relayed || written != as_text(input).substr(0, written.size())) {
            fail(fmt::format("the server got other bytes than the {} relayed (reads of {})", relayed, read_size));
        }
    }
}

}  // namespace fuzz
