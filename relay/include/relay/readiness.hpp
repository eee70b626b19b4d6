#pragma once
// Waiting until a stream has bytes to read, without reading them and
// without holding a buffer: a select source over a ConnectionStream.
//
//   StreamReadable client_input(client);
//   auto r = co_await runtime::select(client_input, cancel_receiver);
//   if (r.index() == 0 && !std::get<0>(r)) { ...the wait failed... }
//
// A TLS stream counts as readable while the TLS layer holds bytes it
// already received, whatever the socket says. The end of the stream counts
// as readable (the read that follows sees it). Dropping the source cancels
// its wait on the socket, and so does losing a select unless the source
// was made with `KeepWaiting`.
//
// `AskFirst` asks the kernel for bytes already waiting in the select's first
// round, before any source of the select starts a wait (one ioctl that spares
// the waits and a turn of the reactor when they are there: a client's next
// message often is), unless the socket's reactor knows that nothing came
// since the last read drained it (then the wait sees what comes);
// `WaitOnly` goes straight to the wait, which reports bytes already there at
// the reactor's next turn: a socket that its last read drained keeps its
// registration, and bytes that came since raised an edge; any other socket
// is re-armed by the wait (for a backend, which seldom speaks before it is
// asked, and whose reply to a batch just sent is almost never there yet;
// and for a client whose reactor knows that nothing came).

#include <cstdint>
#include <memory>
#include <optional>

#include "connection/stream.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "runtime/select.hpp"

namespace relay {

enum class FirstLook : std::uint8_t { AskFirst, WaitOnly };

// Whether the end of a select that this source did not win cancels its wait
// (`StopWaiting`), or the wait goes on until the source is dropped
// (`KeepWaiting`), so that a later select over the same source finds it
// done or still outstanding, without starting (and re-arming) a new one.
enum class AfterSelect : std::uint8_t { StopWaiting, KeepWaiting };

class StreamReadable {
public:
    explicit StreamReadable(connection::ConnectionStream& stream, FirstLook look = FirstLook::AskFirst,
                            AfterSelect after = AfterSelect::StopWaiting);
    ~StreamReadable();
    StreamReadable(const StreamReadable&) = delete;
    StreamReadable& operator=(const StreamReadable&) = delete;

    std::optional<errors::Result<void, errors::IoError>> poll_select(const runtime::SelectContext& ctx);
    void watch_select(const runtime::SelectContext& ctx);
    void unwatch_select(const runtime::SelectContext& ctx);

    struct State;

private:
    void cancel_wait();

    connection::ConnectionStream& stream_;
    FirstLook look_;
    AfterSelect after_;
    std::shared_ptr<State> state_;
};

// Whether the TLS layer of `stream` holds received bytes (always false for
// a plain stream).
bool has_buffered_input(const connection::ConnectionStream& stream);

}  // namespace relay
