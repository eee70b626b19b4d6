// The connection stream: reads, writes and shutdown over any transport, and TLS channel binding.
#include "connection/stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection/io_error_code.hpp"
#include "runtime/socket_read.hpp"

namespace connection {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <typename Tls>
asio::awaitable<errors::Result<void, errors::IoError>> shutdown_tls(Tls& tls) {
    // Counting the peer's close_notify as received makes the TLS shutdown end
    // once ours is written, instead of waiting for a peer that may never answer.
    SSL* ssl = tls.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    const auto [ec] = co_await tls.async_shutdown(use_tuple);
    if (ec) {
        co_return std::unexpected(io_error_from(ec));
    }
    co_return errors::Result<void, errors::IoError>{};
}

// The descriptor of a plain (TCP or Unix-domain) stream, or -1 for TLS.
int plain_descriptor(ConnectionStream::Variant& variant) noexcept {
    if (auto* tcp = std::get_if<ConnectionStream::Tcp>(&variant)) {
        return tcp->is_open() ? tcp->native_handle() : -1;
    }
    if (auto* unix_socket = std::get_if<ConnectionStream::Unix>(&variant)) {
        return unix_socket->is_open() ? unix_socket->native_handle() : -1;
    }
    return -1;
}

// What one non-blocking attempt on a plain socket gave: bytes, or a
// failure, or nothing (the socket would block: wait for it as usual).
struct Attempt {
    std::optional<std::size_t> bytes;
    std::optional<errors::IoError> error;
};

Attempt attempted(ssize_t result) {
    if (result >= 0) {
        return Attempt{static_cast<std::size_t>(result), std::nullopt};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return Attempt{};
    }
    return Attempt{std::nullopt, io_error_from(boost::system::error_code(errno, boost::system::system_category()))};
}

// Plain sockets are first tried at once: most reads of the relay follow a
// readiness wait and most writes find room, and a transfer that needs no
// wait costs no trip through the event loop's queue.
Attempt try_send(int descriptor, asio::const_buffer buffer) noexcept {
    return attempted(::send(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
}

SSL* ssl_of(const ConnectionStream& stream) {
    // native_handle() is not const in asio, but only reads here.
    auto& variant = const_cast<ConnectionStream::Variant&>(stream.variant());
    if (auto* tls = std::get_if<ConnectionStream::TlsTcp>(&variant)) {
        return tls->native_handle();
    }
    if (auto* tls = std::get_if<ConnectionStream::TlsUnix>(&variant)) {
        return tls->native_handle();
    }
    return nullptr;
}

}  // namespace

ConnectionStream::executor_type ConnectionStream::get_executor() noexcept {
    return std::visit([](auto& stream) { return executor_type(stream.get_executor()); }, variant_);
}

int ConnectionStream::native_handle() noexcept {
    return std::visit([](auto& stream) { return stream.lowest_layer().native_handle(); }, variant_);
}

void ConnectionStream::close() noexcept {
    std::visit(
        [](auto& stream) {
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
        },
        variant_);
}

std::optional<errors::Result<std::size_t, errors::IoError>> ConnectionStream::read_now(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) {
        return std::nullopt;
    }
    // Read where the socket's reactor sees it: a read that drains the socket
    // spares the next wait for it a re-arm of its registration.
    boost::system::error_code ec;
    std::size_t read = 0;
    if (auto* tcp = std::get_if<Tcp>(&variant_); tcp != nullptr && tcp->is_open()) {
        read = runtime::receive_now(*tcp, buffer, ec);
    } else if (auto* unix_socket = std::get_if<Unix>(&variant_); unix_socket != nullptr && unix_socket->is_open()) {
        read = runtime::receive_now(*unix_socket, buffer, ec);
    } else {
        return std::nullopt;
    }
    if (ec == asio::error::would_block) {
        return std::nullopt;
    }
    if (ec) {
        return std::unexpected(io_error_from(ec));
    }
    return read;  // 0: the peer ended the stream
}

bool ConnectionStream::may_have_input() noexcept {
    return std::visit(
        [](auto& stream) {
            auto& socket = stream.lowest_layer();
            return !socket.is_open() || runtime::may_have_input(socket);
        },
        variant_);
}

errors::Result<std::size_t, errors::IoError> ConnectionStream::write_now(asio::const_buffer buffer) {
    const int descriptor = plain_descriptor(variant_);
    if (descriptor < 0) {
        return std::size_t{0};
    }
    std::size_t total = 0;
    while (buffer.size() > 0) {
        Attempt now = try_send(descriptor, buffer);
        if (now.error) {
            return std::unexpected(std::move(*now.error));
        }
        if (!now.bytes) {
            break;  // no room now
        }
        if (*now.bytes == 0) {
            return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WriteZero));
        }
        buffer += *now.bytes;
        total += *now.bytes;
    }
    return total;
}

asio::awaitable<errors::Result<std::size_t, errors::IoError>> ConnectionStream::read_some(asio::mutable_buffer buffer) {
    if (auto now = read_now(buffer)) {
        co_return std::move(*now);
    }
    const auto [ec, read] = co_await async_read_some(buffer, use_tuple);
    if (ec) {
        if (is_end_of_stream(ec)) {
            co_return std::size_t{0};
        }
        co_return std::unexpected(io_error_from(ec));
    }
    co_return read;
}

asio::awaitable<errors::Result<void, errors::IoError>> ConnectionStream::read_exact(asio::mutable_buffer buffer) {
    while (buffer.size() > 0) {
        auto read = co_await read_some(buffer);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (*read == 0) {
            co_return std::unexpected(early_eof());
        }
        buffer += *read;
    }
    co_return errors::Result<void, errors::IoError>{};
}

asio::awaitable<errors::Result<void, errors::IoError>> ConnectionStream::write_all(asio::const_buffer buffer) {
    auto now = write_now(buffer);
    if (!now) {
        co_return std::unexpected(std::move(now.error()));
    }
    buffer += *now;  // the rest waits for the socket
    while (buffer.size() > 0) {
        const auto [ec, written] = co_await async_write_some(buffer, use_tuple);
        if (ec) {
            co_return std::unexpected(io_error_from(ec));
        }
        if (written == 0) {
            co_return std::unexpected(errors::IoError::of_kind(errors::IoError::Kind::WriteZero));
        }
        buffer += written;
    }
    co_return errors::Result<void, errors::IoError>{};
}

asio::awaitable<errors::Result<void, errors::IoError>> ConnectionStream::shutdown() {
    if (auto* tls = std::get_if<TlsTcp>(&variant_)) {
        if (auto done = co_await shutdown_tls(*tls); !done) {
            co_return done;
        }
    } else if (auto* tls = std::get_if<TlsUnix>(&variant_)) {
        if (auto done = co_await shutdown_tls(*tls); !done) {
            co_return done;
        }
    }
    boost::system::error_code ec;
    std::visit([&](auto& stream) { stream.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec); }, variant_);
    if (ec) {
        co_return std::unexpected(io_error_from(ec));
    }
    co_return errors::Result<void, errors::IoError>{};
}

std::optional<std::vector<std::uint8_t>> tls_server_end_point(const ConnectionStream& stream) {
    SSL* ssl = ssl_of(stream);
    if (ssl == nullptr) {
        return std::nullopt;
    }
    // The server side's certificate: our own when we accepted, else the peer's.
    std::unique_ptr<X509, decltype(&X509_free)> peer_certificate(nullptr, &X509_free);
    X509* certificate = nullptr;
    if (SSL_is_server(ssl)) {
        certificate = SSL_get_certificate(ssl);
    } else {
        peer_certificate.reset(SSL_get1_peer_certificate(ssl));
        certificate = peer_certificate.get();
    }
    if (certificate == nullptr) {
        return std::nullopt;
    }
    int digest_nid = NID_undef;
    if (X509_get_signature_info(certificate, &digest_nid, nullptr, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    if (digest_nid == NID_md5 || digest_nid == NID_sha1) {
        digest_nid = NID_sha256;
    }
    if (digest_nid == NID_undef) {
        return std::nullopt;
    }
    const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
    if (digest == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> hash(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (X509_digest(certificate, digest, hash.data(), &length) != 1) {
        return std::nullopt;
    }
    hash.resize(length);
    return hash;
}

}  // namespace connection
