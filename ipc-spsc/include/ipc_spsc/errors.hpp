/*
 * Nests the failures of one collector connection by value, from the system call up to the
 * producer. An operating-system code or I/O error sits in a StreamError or WaitError, which a
 * SendError, ReceiveError or DomainSocketError wraps, and ProducerError wraps those in turn. Each
 * level's text describes its own step and leaves the cause to the wrapped source, so the full
 * story appears only when the chain is followed. SendError and ReceiveError also carry facts about
 * the message beside the alternative, because several alternatives share them.
 */
#pragma once
// The errors of the collector socket protocol, from the lowest layer (a
// poll-driven read or write) up to opening a producer. Each is a value with
// a fixed message per variant and its cause; log them with errors::ErrorChain.

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/os_code.hpp"
#include "errors/variant_error.hpp"
#include "ipc_spsc/messages.hpp"
#include "mc_ring_buffer/shared_queue.hpp"

namespace ipc_spsc {

// "Unable to set a socket into a non-blocking mode" / "... a blocking mode".
class SetNonblockingError final : public errors::Error {
public:
    // `nonblocking` is the mode that was asked for, not the mode the socket is in after the
    // failure.
    SetNonblockingError(bool nonblocking, errors::IoError source)
        : nonblocking_(nonblocking), source_(std::move(source)) {}
    bool nonblocking() const noexcept { return nonblocking_; }
    std::string message() const override;
    // Points into this object, so it is never null and is valid only while this error stays alive
    // and in place.
    const errors::Error* source() const noexcept override { return &source_; }

private:
    bool nonblocking_;
    errors::IoError source_;
};

namespace stream_error_variants {
// The time left did not fit the signed 32-bit millisecond count that poll() takes. The largest
// that fits is 2147483647 ms, a little under 25 days.
struct TimeoutTooLong {
    errors::TextError source;  // the integer conversion's error
};
// Carries no cause: running out of time is not a failed system call.
struct TimeoutExpired {};
// The wait for readiness failed, as opposed to Transfer, where the read or write did.
struct Poll {
    errors::OsCode source;
};
// The write (StreamWriteError) or the read (StreamReadError) itself failed.
struct Transfer {
    errors::IoError source;
};
// The enumerators stand in the same order as the alternatives StreamError passes to VariantError;
// keep the two lists in step when adding one.
enum class Kind { TimeoutTooLong, TimeoutExpired, Poll, Transfer };
}  // namespace stream_error_variants

// As a template argument this makes write and read failures distinct types although their
// alternatives are identical, so a SendError cannot be given a read failure by mistake.
enum class Direction { Write, Read };

// A write_with_deadline or read_with_deadline failure.
template <Direction direction>
class StreamError final
    : public errors::VariantError<stream_error_variants::Kind, stream_error_variants::TimeoutTooLong,
                                  stream_error_variants::TimeoutExpired, stream_error_variants::Poll,
                                  stream_error_variants::Transfer> {
public:
    using TimeoutTooLong = stream_error_variants::TimeoutTooLong;
    using TimeoutExpired = stream_error_variants::TimeoutExpired;
    using Poll = stream_error_variants::Poll;
    using Transfer = stream_error_variants::Transfer;
    using Writing = Transfer;
    using Reading = Transfer;
    using StreamError::VariantError::VariantError;

    // "Timeout doesn't fit into i32", "Timeout expired", "`poll` failed",
    // "Unable to write data to the writer" / "Unable to read data from the reader".
    std::string message() const override {
        // There is no default case, which lets a compiler warn when a new Kind has no text yet.
        switch (kind()) {
            case Kind::TimeoutTooLong: return "Timeout doesn't fit into i32";
            case Kind::TimeoutExpired: return "Timeout expired";
            case Kind::Poll: return "`poll` failed";
            // Both directions store the same Transfer type, so the text has to come from the
            // template argument, which is fixed for each instantiation.
            case Kind::Transfer:
                return direction == Direction::Write ? "Unable to write data to the writer"
                                                     : "Unable to read data from the reader";
        }
        return {};
    }
};

using StreamWriteError = StreamError<Direction::Write>;
using StreamReadError = StreamError<Direction::Read>;

namespace wait_error_variants {
// These resemble the StreamError alternatives but have no Transfer, since waiting for a connection
// moves no data.
struct TimeoutTooLong {
    errors::TextError source;
};
struct Poll {
    errors::OsCode source;
};
struct TimeoutExpired {};
// The order differs from the stream Kind: here Poll comes before TimeoutExpired. The two
// enumerations must not be converted by number.
enum class Kind { TimeoutTooLong, Poll, TimeoutExpired };
}  // namespace wait_error_variants

// Waiting for a non-blocking connect to finish.
class WaitError final
    : public errors::VariantError<wait_error_variants::Kind, wait_error_variants::TimeoutTooLong,
                                  wait_error_variants::Poll, wait_error_variants::TimeoutExpired> {
public:
    using TimeoutTooLong = wait_error_variants::TimeoutTooLong;
    using Poll = wait_error_variants::Poll;
    using TimeoutExpired = wait_error_variants::TimeoutExpired;
    using VariantError::VariantError;

    std::string message() const override;
};

namespace domain_socket_error_variants {
// Shown as a failure to create the stream socket, so no address is involved yet.
struct ServerSocket {
    errors::OsCode source;
};
// Keeps the address as text, so the error stays printable after the address object is gone.
struct Connect {
    std::string address;  // its text form
    errors::OsCode source;
};
struct SetBlocking {
    errors::IoError source;
};
// Adds a level to the chain: a failed poll during connecting reads as ProducerError,
// DomainSocketError, WaitError and then the system code.
struct WaitForConnection {
    WaitError source;
};
enum class Kind { ServerSocket, Connect, SetBlocking, WaitForConnection };
}  // namespace domain_socket_error_variants

class DomainSocketError final
    : public errors::VariantError<domain_socket_error_variants::Kind, domain_socket_error_variants::ServerSocket,
                                  domain_socket_error_variants::Connect, domain_socket_error_variants::SetBlocking,
                                  domain_socket_error_variants::WaitForConnection> {
public:
    using ServerSocket = domain_socket_error_variants::ServerSocket;
    using Connect = domain_socket_error_variants::Connect;
    using SetBlocking = domain_socket_error_variants::SetBlocking;
    using WaitForConnection = domain_socket_error_variants::WaitForConnection;
    using VariantError::VariantError;

    std::string message() const override;
};

namespace send_error_variants {
struct Serialization {
    errors::TextError source;
};
struct ZeroSized {};
// Holds the error type of write_all, the transfer without a deadline; HeaderNonBlocking holds that
// of write_with_deadline. Body and BodyNonBlocking are split in the same way.
struct Header {
    errors::IoError source;
};
struct HeaderNonBlocking {
    StreamWriteError source;
};
struct Body {
    errors::IoError source;
};
struct BodyNonBlocking {
    StreamWriteError source;
};
// The source's nonblocking() tells whether entering or leaving non-blocking mode failed.
struct ChangeNonblocking {
    SetNonblockingError source;
};
enum class Kind { Serialization, ZeroSized, Header, HeaderNonBlocking, Body, BodyNonBlocking, ChangeNonblocking };
}  // namespace send_error_variants

// Sending one message: the message's type name, its debug form and its body size.
class SendError final
    : public errors::VariantError<send_error_variants::Kind, send_error_variants::Serialization,
                                  send_error_variants::ZeroSized, send_error_variants::Header,
                                  send_error_variants::HeaderNonBlocking, send_error_variants::Body,
                                  send_error_variants::BodyNonBlocking, send_error_variants::ChangeNonblocking> {
public:
    using Serialization = send_error_variants::Serialization;
    using ZeroSized = send_error_variants::ZeroSized;
    using Header = send_error_variants::Header;
    using HeaderNonBlocking = send_error_variants::HeaderNonBlocking;
    using Body = send_error_variants::Body;
    using BodyNonBlocking = send_error_variants::BodyNonBlocking;
    using ChangeNonblocking = send_error_variants::ChangeNonblocking;

    // Accepts one of the alternatives above by value and hands it to the base. The name, item and
    // size stay outside it, so message() can use them whichever alternative is held.
    template <typename Alternative>
    SendError(std::string name, std::string item, std::uint64_t size, Alternative alternative)
        : VariantError(std::move(alternative)), name_(std::move(name)), item_(std::move(item)), size_(size) {}

    const std::string& name() const noexcept { return name_; }
    const std::string& item() const noexcept { return item_; }
    std::uint64_t size() const noexcept { return size_; }
    std::string message() const override;

private:
    std::string name_;
    // Text rather than the message itself, so one error class serves both Hello and Meta.
    std::string item_;
    std::uint64_t size_;
};

namespace receive_error_variants {
struct Header {
    errors::IoError source;
};
struct HeaderNonBlocking {
    StreamReadError source;
};
// A length of 0 can hold no reply: the shortest one, WrongVersion, takes 12 bytes, a 4-byte index
// and an 8-byte version.
struct ZeroSized {};
// The length field is above the cap; nothing was allocated or read.
struct TooLong {
    // Stored so the text can show it beside the announced size. With reply_size_limit it is 65536,
    // so a length of 65537 is refused.
    std::uint64_t limit;
};
struct Body {
    errors::IoError source;
};
struct BodyNonBlocking {
    StreamReadError source;
};
// The body arrived, but its bytes do not form a valid reply; the DecodeError says which rule they
// broke.
struct Decoding {
    DecodeError source;
};
struct ChangeNonblocking {
    SetNonblockingError source;
};
enum class Kind { Header, HeaderNonBlocking, ZeroSized, TooLong, Body, BodyNonBlocking, Decoding, ChangeNonblocking };
}  // namespace receive_error_variants

// Receiving the collector's reply: the type name ("Reply") and the body length.
class ReceiveError final
    : public errors::VariantError<receive_error_variants::Kind, receive_error_variants::Header,
                                  receive_error_variants::HeaderNonBlocking, receive_error_variants::ZeroSized,
                                  receive_error_variants::TooLong, receive_error_variants::Body,
                                  receive_error_variants::BodyNonBlocking, receive_error_variants::Decoding,
                                  receive_error_variants::ChangeNonblocking> {
public:
    using Header = receive_error_variants::Header;
    using HeaderNonBlocking = receive_error_variants::HeaderNonBlocking;
    using ZeroSized = receive_error_variants::ZeroSized;
    using TooLong = receive_error_variants::TooLong;
    using Body = receive_error_variants::Body;
    using BodyNonBlocking = receive_error_variants::BodyNonBlocking;
    using Decoding = receive_error_variants::Decoding;
    using ChangeNonblocking = receive_error_variants::ChangeNonblocking;

    // `size` is the length of the reply's body. The texts for a failed header, an empty body and a
    // failed mode change leave it out.
    template <typename Alternative>
    ReceiveError(std::string name, std::uint64_t size, Alternative alternative)
        : VariantError(std::move(alternative)), name_(std::move(name)), size_(size) {}

    const std::string& name() const noexcept { return name_; }
    std::uint64_t size() const noexcept { return size_; }
    std::string message() const override;

private:
    std::string name_;
    std::uint64_t size_;
};

namespace producer_error_variants {
struct DomainSocket {
    DomainSocketError source;
};
struct Hello {
    SendError source;
};
struct Reply {
    ReceiveError source;
};
// Has no cause, because the exchange itself worked. It keeps the collector's version; ours is
// taken from protocol_version when the text is made.
struct VersionMismatch {
    std::uint64_t supported_version;
};
// `name` is the ring name the collector sent, which the cause alone need not show.
struct OpenProducer {
    std::string name;
    mc_ring_buffer::QueueOpenError source;
};
// Wraps the same type as Hello. The separate alternative tells a failed announcement on an open
// producer from a failed handshake.
struct SendUserMessage {
    SendError source;
};
enum class Kind { DomainSocket, Hello, Reply, VersionMismatch, OpenProducer, SendUserMessage };
}  // namespace producer_error_variants

// Opening a producer, or announcing a metric on it.
class ProducerError final
    : public errors::VariantError<producer_error_variants::Kind, producer_error_variants::DomainSocket,
                                  producer_error_variants::Hello, producer_error_variants::Reply,
                                  producer_error_variants::VersionMismatch, producer_error_variants::OpenProducer,
                                  producer_error_variants::SendUserMessage> {
public:
    using DomainSocket = producer_error_variants::DomainSocket;
    using Hello = producer_error_variants::Hello;
    using Reply = producer_error_variants::Reply;
    using VersionMismatch = producer_error_variants::VersionMismatch;
    using OpenProducer = producer_error_variants::OpenProducer;
    using SendUserMessage = producer_error_variants::SendUserMessage;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace ipc_spsc
