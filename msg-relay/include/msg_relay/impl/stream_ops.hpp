#pragma once
// One read and one whole write on the streams the buffer works with: the
// system's ConnectionStream through its compiled members, any other asio
// stream (a test's memory stream) through its asynchronous operations.

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/io_error_code.hpp"
#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace msg_relay::detail {

// One read into `window`; 0 means the end of the stream. A ConnectionStream
// reads through its own member, awaited by the caller without a frame of
// this function in between.
inline boost::asio::awaitable<errors::Result<std::size_t, errors::IoError>> read_once(
    connection::ConnectionStream& source, boost::asio::mutable_buffer window) {
    return source.read_some(window);
}

template <typename Source>
boost::asio::awaitable<errors::Result<std::size_t, errors::IoError>> read_once(Source& source,
                                                                               boost::asio::mutable_buffer window) {
    const auto [code, read] = co_await source.async_read_some(window,
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
        if (connection::is_end_of_stream(code)) {
            co_return std::size_t{0};
        }
        co_return std::unexpected(connection::io_error_from(code));
    }
    co_return read;
}

// Writes all of `bytes`; a write that takes nothing is WriteZero. A
// ConnectionStream writes through its own member, as read_once reads.
inline boost::asio::awaitable<errors::Result<void, errors::IoError>> write_all(
    connection::ConnectionStream& destination, boost::asio::const_buffer bytes) {
    return destination.write_all(bytes);
}

template <typename Destination>
boost::asio::awaitable<errors::Result<void, errors::IoError>> write_all(Destination& destination,
                                                                        boost::asio::const_buffer bytes) {
    while (bytes.size() > 0) {
        const auto [code, written] = co_await destination.async_write_some(
            bytes, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (code) {
            co_return std::unexpected(connection::io_error_from(code));
        }
        if (written == 0) {
            co_return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WriteZero));
        }
        bytes += written;
    }
    co_return errors::Result<void, errors::IoError>{};
}

}  // namespace msg_relay::detail
