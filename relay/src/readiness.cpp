// The stream readiness source: a wait on the socket, or bytes TLS holds.
#include "relay/readiness.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include "connection/io_error_code.hpp"
#include "runtime/detail/doorbell.hpp"

namespace relay {

struct StreamReadable::State {
    std::mutex mutex;
    bool waiting = false;  // an async_wait is outstanding
    bool ready = false;    // it completed and nobody took the result yet
    boost::system::error_code code;
    std::shared_ptr<runtime::detail::Doorbell> bell;
};

namespace {

SSL* ssl_of(const connection::ConnectionStream& stream) {
    auto& variant = const_cast<connection::ConnectionStream::Variant&>(stream.variant());
    if (auto* tls = std::get_if<connection::ConnectionStream::TlsTcp>(&variant)) {
        return tls->native_handle();
    }
    if (auto* tls = std::get_if<connection::ConnectionStream::TlsUnix>(&variant)) {
        return tls->native_handle();
    }
    return nullptr;
}

// Starts one wait for readability on the transport socket.
template <typename Socket>
void start_wait(Socket& socket, std::shared_ptr<StreamReadable::State> state) {
    socket.async_wait(boost::asio::socket_base::wait_read, [state](const boost::system::error_code& code) {
        std::shared_ptr<runtime::detail::Doorbell> bell;
        {
            std::lock_guard lock(state->mutex);
            state->waiting = false;
            if (code == boost::asio::error::operation_aborted) {
                return;
            }
            state->ready = true;
            state->code = code;
            bell = state->bell;
        }
        if (bell) {
            bell->ring();
        }
    });
}

}  // namespace

bool has_buffered_input(const connection::ConnectionStream& stream) {
    SSL* ssl = ssl_of(stream);
    if (ssl == nullptr) {
        return false;
    }
    if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1) {
        return true;
    }
    BIO* input = SSL_get_rbio(ssl);
    return input != nullptr && BIO_ctrl_pending(input) > 0;
}

StreamReadable::StreamReadable(connection::ConnectionStream& stream, FirstLook look, AfterSelect after)
    : stream_(stream), look_(look), after_(after), state_(runtime::detail::make_recycled<State>()) {}

StreamReadable::~StreamReadable() { cancel_wait(); }

std::optional<errors::Result<void, errors::IoError>> StreamReadable::poll_select(const runtime::SelectContext& ctx) {
    if (has_buffered_input(stream_)) {
        return errors::Result<void, errors::IoError>{};
    }
    // The select's first round, before it watches anything: bytes already
    // waiting win it, and no other source of the select starts a wait.
    // The reactor knows without a system call when nothing came since the
    // last read drained the socket; bytes that came unseen since then
    // complete the wait at the reactor's next turn.
    if (ctx.bell == nullptr && look_ == FirstLook::AskFirst && stream_.may_have_input()) {
        boost::system::error_code code;
        const std::size_t available = std::visit([&](auto& stream) { return stream.lowest_layer().available(code); },
                                                 stream_.variant());
        if (!code && available > 0) {
            return errors::Result<void, errors::IoError>{};
        }
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->ready) {
        return std::nullopt;
    }
    state_->ready = false;
    if (state_->code) {
        return std::unexpected(connection::io_error_from(state_->code));
    }
    return errors::Result<void, errors::IoError>{};
}

void StreamReadable::watch_select(const runtime::SelectContext& ctx) {
    // Bytes that came since the first round (or, with `WaitOnly`, were there
    // before) complete the wait at the reactor's next turn: through the edge
    // they raised on a socket drained by its last read, or the re-arming of
    // the registration that the wait makes on any other.
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->bell = ctx.bell;
        start = !state_->waiting && !state_->ready;
        if (start) {
            state_->waiting = true;
        }
    }
    if (start) {
        std::visit([&](auto& stream) { start_wait(stream.lowest_layer(), state_); }, stream_.variant());
    }
}

void StreamReadable::unwatch_select(const runtime::SelectContext&) {
    {
        std::lock_guard lock(state_->mutex);
        state_->bell.reset();
    }
    if (after_ == AfterSelect::StopWaiting) {
        cancel_wait();
    }
}

void StreamReadable::cancel_wait() {
    bool waiting = false;
    {
        std::lock_guard lock(state_->mutex);
        waiting = state_->waiting;
        state_->ready = false;
    }
    if (waiting) {
        // Nothing else is outstanding on the socket while the relay waits.
        std::visit(
            [](auto& stream) {
                boost::system::error_code ignored;
                stream.lowest_layer().cancel(ignored);
            },
            stream_.variant());
    }
}

}  // namespace relay
