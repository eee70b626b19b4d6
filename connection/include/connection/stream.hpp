#pragma once
// An established byte stream: TCP, Unix-domain, or TLS over either.
//
// `ConnectionStream` is itself an asio AsyncReadStream and AsyncWriteStream
// (async_read_some / async_write_some dispatch to the transport in use), so
// asio's algorithms take it directly. Most code wants the coroutine members
// instead: they are compiled once, return errors as values and apply the
// stream rules of the system (end of stream, write of zero bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace connection {

class ConnectionStream {
public:
    using Tcp = boost::asio::ip::tcp::socket;
    using Unix = boost::asio::local::stream_protocol::socket;
    using TlsTcp = boost::asio::ssl::stream<Tcp>;
    using TlsUnix = boost::asio::ssl::stream<Unix>;
    using Variant = std::variant<Tcp, Unix, TlsTcp, TlsUnix>;

    // In the order of the variants.
    enum class Kind { Tcp, Unix, TlsTcp, TlsUnix };

    using executor_type = boost::asio::any_io_executor;

    template <typename S>
    requires std::is_constructible_v<Variant, S&&> &&(!std::is_reference_v<S>)explicit ConnectionStream(S&& stream)
        : variant_(std::move(stream)) {}

    ConnectionStream(ConnectionStream&&) = default;
    ConnectionStream& operator=(ConnectionStream&&) = default;

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    bool is_tls() const noexcept { return kind() == Kind::TlsTcp || kind() == Kind::TlsUnix; }
    Variant& variant() noexcept { return variant_; }
    const Variant& variant() const noexcept { return variant_; }

    // The TCP transport's protocol (IPv4 or IPv6) once known: adopt_stream
    // learns it on its first move of the socket, so that later moves between
    // event loops need no getsockname.
    const std::optional<boost::asio::ip::tcp>& tcp_protocol() const noexcept { return tcp_protocol_; }
    void set_tcp_protocol(boost::asio::ip::tcp protocol) noexcept { tcp_protocol_ = protocol; }

    executor_type get_executor() noexcept;
    // The descriptor of the transport socket, for socket options.
    int native_handle() noexcept;
    // Closes the transport at once, without a TLS close_notify.
    void close() noexcept;

    // Reads what is available; 0 bytes means the peer ended the stream
    // (for TLS also a stream cut without close_notify).
    boost::asio::awaitable<errors::Result<std::size_t, errors::IoError>> read_some(boost::asio::mutable_buffer buffer);
    // One read that does not wait, on a plain stream: the count read (0: the
    // peer ended the stream) or the failure; nothing when the socket has no
    // bytes now, and always nothing for TLS (read_some reads those). The
    // read goes through the event loop's reactor (runtime::receive_now), so
    // a read that empties the socket spares the next wait its re-arm.
    std::optional<errors::Result<std::size_t, errors::IoError>> read_now(boost::asio::mutable_buffer buffer);
    // Whether the transport socket may have something to read now, as its
    // reactor knows without a system call (runtime::may_have_input): false
    // only while its last read drained it and no edge came since, which
    // may be one turn of its event loop stale. Bytes a TLS layer already
    // holds are not counted here. True for a closed stream.
    bool may_have_input() noexcept;
    // Writes what a plain socket takes now, without waiting: the count
    // written, or the failure (a write that takes no bytes is WriteZero).
    // Writes nothing (0) for TLS; write_all writes the rest.
    errors::Result<std::size_t, errors::IoError> write_now(boost::asio::const_buffer buffer);
    // Fills the whole buffer; an end of stream before that is "early eof".
    boost::asio::awaitable<errors::Result<void, errors::IoError>> read_exact(boost::asio::mutable_buffer buffer);
    // Writes the whole buffer; a write that takes no bytes is WriteZero.
    boost::asio::awaitable<errors::Result<void, errors::IoError>> write_all(boost::asio::const_buffer buffer);
    // Ends this side of the stream: a TLS stream sends close_notify (without
    // waiting for the peer's), then the socket's sending side is shut.
    boost::asio::awaitable<errors::Result<void, errors::IoError>> shutdown();

    template <typename MutableBufferSequence,
              typename ReadToken = boost::asio::default_completion_token_t<executor_type>>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token = {}) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Variant* variant, const MutableBufferSequence& buffers) {
                std::visit([&](auto& stream) { stream.async_read_some(buffers, std::move(handler)); }, *variant);
            },
            token, &variant_, buffers);
    }

    template <typename ConstBufferSequence,
              typename WriteToken = boost::asio::default_completion_token_t<executor_type>>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token = {}) {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [](auto handler, Variant* variant, const ConstBufferSequence& buffers) {
                std::visit([&](auto& stream) { stream.async_write_some(buffers, std::move(handler)); }, *variant);
            },
            token, &variant_, buffers);
    }

private:
    Variant variant_;
    std::optional<boost::asio::ip::tcp> tcp_protocol_;
};

// Channel-binding data of type tls-server-end-point: the server side's
// certificate (ours when this side accepted the TLS connection, the peer's
// when it connected) hashed with its signature's digest, SHA-256 in place of
// MD5 and SHA-1. Nothing for a plain stream, without a certificate, or when
// the signature names no single digest (Ed25519, say).
std::optional<std::vector<std::uint8_t>> tls_server_end_point(const ConnectionStream& stream);

}  // namespace connection
