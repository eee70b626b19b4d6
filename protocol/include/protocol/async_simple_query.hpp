#pragma once
// One statement through the simple-query protocol, on the caller's stream and
// in the caller's buffer: the buffer holds first the Query and then each
// received message in turn, so its length bounds every message. An error
// leaves the stream wherever it happened; the connection is then unusable.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "protocol/data_row.hpp"
#include "protocol/load.hpp"
#include "protocol/simple_query_step.hpp"
#include "protocol/stream_io.hpp"
#include "protocol/writers.hpp"

namespace protocol::async_simple_query {

// A row set that fetch_response found.
struct Response {
    // The body of the DataRow the row set began with, still in the buffer;
    // nothing when it began with RowDescription.
    std::optional<std::span<const std::byte>> first_row;
};

template <typename Stream>
class SimpleQuery {
public:
    SimpleQuery(Stream& stream, std::span<std::byte> buffer) noexcept : stream_(&stream), buffer_(buffer) {}

    QueryState state() const noexcept { return state_; }

    // The next response, nothing once the statement has finished.
    boost::asio::awaitable<errors::Result<std::optional<Response>, Error>> fetch_response() {
        if (state_ == QueryState::Finished) {
            co_return std::nullopt;
        }
        while (true) {
            auto message = co_await next(Operation::FetchResponse);
            if (!message) {
                co_return std::unexpected(std::move(message.error()));
            }
            switch (message->step) {
                case Step::RowSetWithoutRow: co_return Response{std::nullopt};
                case Step::RowSetWithRow: co_return Response{message->body};
                case Step::Finished: co_return std::nullopt;
                default: break;
            }
        }
    }

    // The next row of the current row set, nothing when it has ended.
    boost::asio::awaitable<errors::Result<std::optional<DataRowReader>, Error>> fetch_row() {
        if (state_ != QueryState::InRowSet) {
            co_return std::nullopt;
        }
        while (true) {
            auto message = co_await next(Operation::FetchRow);
            if (!message) {
                co_return std::unexpected(std::move(message.error()));
            }
            if (message->step == Step::RowSetEnded) {
                co_return std::nullopt;
            }
            if (message->step == Step::Row) {
                auto row = row_of(message->body);
                if (!row) {
                    co_return std::unexpected(std::move(row.error()));
                }
                co_return *row;
            }
        }
    }

    // Reads and drops everything up to and including ReadyForQuery.
    boost::asio::awaitable<errors::Result<void, Error>> finish_simple_query() {
        while (state_ != QueryState::Finished) {
            auto message = co_await next(Operation::Finish);
            if (!message) {
                co_return std::unexpected(std::move(message.error()));
            }
        }
        co_return errors::Result<void, Error>{};
    }

private:
    struct Message {
        Step step;
        std::span<const std::byte> body;
    };

    boost::asio::awaitable<errors::Result<Message, Error>> next(Operation operation) {
        auto header = co_await load_backend_message(*stream_, buffer_);
        if (!header) {
            co_return std::unexpected(Error::Response{std::move(header.error())});
        }
        const std::span<const std::byte> body = buffer_.first(header->body_length);
        auto step = on_message(state_, operation, header->kind, body);
        if (!step) {
            co_return std::unexpected(std::move(step.error()));
        }
        co_return Message{*step, body};
    }

    Stream* stream_;
    std::span<std::byte> buffer_;
    QueryState state_ = QueryState::AwaitingResponse;
};

// Writes the Query into the buffer and sends it.
template <typename Stream>
boost::asio::awaitable<errors::Result<SimpleQuery<Stream>, Error>> start_simple_query(Stream& stream,
                                                                                      std::span<std::byte> buffer,
                                                                                      std::string_view query) {
    const auto written = write_query_message(buffer, query);
    if (!written) {
        co_return std::unexpected(Error::QueryPacket{written.error()});
    }
    auto sent = co_await write_all(stream, std::span<const std::byte>(buffer.first(*written)));
    if (!sent) {
        co_return std::unexpected(Error::SendQuery{std::move(sent.error())});
    }
    co_return SimpleQuery<Stream>(stream, buffer);
}

}  // namespace protocol::async_simple_query
