// A stand-in relay for sessions while no relay is wired in.
#include <array>

#include "logging/logger.hpp"
#include "postgre_sql_errors/write.hpp"
#include "protocol/load.hpp"
#include "protocol/stream_io.hpp"
#include "tyrn/handshake/client_handshake.hpp"
#include "tyrn/relay_helper/client_session.hpp"

namespace tyrn::relay_helper {

// Answers each Query and Sync with an error response and a ready-for-query message, so the client
// gets a complete reply and may go on sending. One arena chunk, held until the coroutine ends,
// serves both reading and writing.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> stand_in_relay(RelayStart start) {
    using Outcome = errors::Result<void, errors::BoxedError>;
    auto chunk = co_await start.arena->take_chunk();
    const auto buffer = chunk.bytes();
    for (;;) {
        auto message = co_await protocol::load_frontend_message(*start.stream, buffer);
        if (!message) {
            const auto* body = message.error().get_if<protocol::LoadError::MessageID>();
            // Only an end of stream while the message's first part, its ID, is being read counts
            // as a normal end. The same end of stream inside a message arrives as another error
            // and is returned as a failure.
            if (body != nullptr && body->source.kind() == errors::IoError::Kind::UnexpectedEof) {
                co_return Outcome{};  // the client went away between messages
            }
            co_return std::unexpected(errors::BoxedError(std::move(message.error())));
        }
        if (message->kind == protocol::FrontendMessageKind::Terminate) {
            co_return Outcome{};
        }
        // A batch such as Parse, Bind, Execute, Sync gets a single error, sent at its Sync; the
        // messages before it are read and dropped without a reply.
        if (message->kind != protocol::FrontendMessageKind::Query &&
            message->kind != protocol::FrontendMessageKind::Sync) {
            continue;
        }
        postgre_sql_errors::PostgreError record{postgre_sql_errors::ErrorSeverity::ERROR,
                                                postgre_sql_errors::sql_state::FeatureNotSupported::FeatureNotSupported,
                                                c_strings::to_c_string("Relaying to servers is not available yet"),
                                                {}};
        // The reply is built in the buffer the message was loaded through, so nothing of the
        // message may be read from here on.
        c_strings::Cursor sink(buffer);
        auto written = postgre_sql_errors::write_error_response(record, sink);
        if (!written) {
            co_return std::unexpected(errors::BoxedError(std::move(written.error())));
        }
        // The sink goes on after the error response, so both messages leave in one write.
        if (auto ready = handshake::write_ready_for_query(0, sink); !ready) {
            co_return std::unexpected(errors::BoxedError(std::move(ready.error())));
        }
        auto sent = co_await protocol::write_all(*start.stream, std::span<const std::byte>(sink.written()));
        if (!sent) {
            co_return std::unexpected(errors::BoxedError(std::move(sent.error())));
        }
    }
}

}  // namespace tyrn::relay_helper
