#pragma once
// Exact reads and whole writes on any asio AsyncReadStream/AsyncWriteStream,
// with the stream's failures as errors::IoError values.

#include <cstddef>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace protocol {

// The end of the stream (TLS: also a cut without close_notify) becomes
// "early eof" of kind UnexpectedEof.
errors::IoError io_error_from(const boost::system::error_code& code);

// Repeats reads for the bytes still missing until the buffer is full.
template <typename Stream>
boost::asio::awaitable<errors::Result<void, errors::IoError>> read_exact(Stream& stream, std::span<std::byte> buffer) {
    if (buffer.empty()) {
        co_return errors::Result<void, errors::IoError>{};
    }
    const auto [code, read] = co_await boost::asio::async_read(
        stream, boost::asio::buffer(buffer.data(), buffer.size()), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)read;
    if (code) {
        co_return std::unexpected(io_error_from(code));
    }
    co_return errors::Result<void, errors::IoError>{};
}

template <typename Stream>
boost::asio::awaitable<errors::Result<void, errors::IoError>> write_all(Stream& stream,
                                                                        std::span<const std::byte> bytes) {
    if (bytes.empty()) {
        co_return errors::Result<void, errors::IoError>{};
    }
    const auto [code, written] = co_await boost::asio::async_write(
        stream, boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
        co_return std::unexpected(io_error_from(code));
    }
    if (written < bytes.size()) {
        co_return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WriteZero));
    }
    co_return errors::Result<void, errors::IoError>{};
}

}  // namespace protocol
