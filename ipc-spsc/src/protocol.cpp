// Sending and receiving framed messages on the collector socket.
#include "ipc_spsc/protocol.hpp"

#include <array>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace ipc_spsc {

namespace {

constexpr std::string_view send_target = "ipc_spsc::protocol::send";
constexpr std::string_view receive_target = "ipc_spsc::protocol::receive";

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Puts the most significant byte first, and each cast keeps just the low eight bits of the shifted
// value. A size of 300 (0x12C) becomes 0, 0, 1, 44, which receive_frame's shifts would turn back
// into 300.
std::array<std::byte, 4> length_header(std::uint32_t size) {
    return {std::byte(size >> 24), std::byte(size >> 16), std::byte(size >> 8), std::byte(size)};
}

// Encodes the message, then writes the four-byte length and the body as two separate transfers.
// With a deadline the descriptor is switched to non-blocking for the transfers and ends up
// blocking, whatever mode it had before. After a failed write the peer may already hold part of
// the frame.
template <typename Message>
errors::Result<void, SendError> send_body(int fd, const Message& message, std::optional<Deadline> deadline) {
    const std::string body = encode_body(message);
    // Gives each failure the same context: message name, debug text and encoded size. It reads the
    // body by reference, so the size is 0 for an empty one.
    const auto fail = [&](auto alternative) {
        return std::unexpected(
            SendError(std::string(type_name(message)), debug_text(message), body.size(), std::move(alternative)));
    };
    if (body.empty()) {
        return fail(SendError::ZeroSized{});
    }
    // Has to come before the cast below, which would wrap: a body of 4294967296 bytes would be
    // announced as 0.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(SendError::Serialization{errors::TextError("the body does not fit a 32-bit length")});
    }
    TYRN_LOG_TRACE(send_target, "Sending a message {} of size {} bytes", type_name(message), body.size());
    const auto header = length_header(static_cast<std::uint32_t>(body.size()));
    // This path expects a blocking socket, because write_all returns EAGAIN as an error instead of
    // waiting.
    if (!deadline) {
        if (auto sent = write_all(fd, header); !sent) {
            return fail(SendError::Header{std::move(sent.error())});
        }
        if (auto sent = write_all(fd, bytes_of(body)); !sent) {
            return fail(SendError::Body{std::move(sent.error())});
        }
        return {};
    }
    // On a blocking socket, send could sleep until the whole body is accepted, even after poll
    // reported room, and so outlast the deadline.
    if (auto mode = set_nonblocking(fd, true); !mode) {
        return fail(SendError::ChangeNonblocking{std::move(mode.error())});
    }
    // A write failure is kept here rather than returned at once, so that the socket goes back to
    // blocking first. If that switch fails too, its error is the one returned.
    std::optional<SendError> failure;
    if (auto sent = write_with_deadline(fd, header, *deadline); !sent) {
        failure.emplace(fail(SendError::HeaderNonBlocking{std::move(sent.error())}).error());
    } else if (auto sent_body = write_with_deadline(fd, bytes_of(body), *deadline); !sent_body) {
        failure.emplace(fail(SendError::BodyNonBlocking{std::move(sent_body.error())}).error());
    }
    if (auto mode = set_nonblocking(fd, false); !mode) {
        return fail(SendError::ChangeNonblocking{std::move(mode.error())});
    }
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return {};
}

// Reads one frame and decodes it. It doesn't change the descriptor's mode: with a deadline, the
// caller must have made it non-blocking. Both reads share the one deadline.
errors::Result<Reply, ReceiveError> receive_frame(int fd, std::optional<Deadline> deadline) {
    const std::string name = "Reply";
    std::array<std::byte, 4> header{};
    if (!deadline) {
        if (auto got = read_exact(fd, header); !got) {
            return std::unexpected(ReceiveError(name, 0, ReceiveError::Header{std::move(got.error())}));
        }
    } else if (auto got = read_with_deadline(fd, header, *deadline); !got) {
        return std::unexpected(ReceiveError(name, 0, ReceiveError::HeaderNonBlocking{std::move(got.error())}));
    }
    // Each byte is widened before the shift, since shifting a std::byte would drop the high bits.
    // Header bytes 0, 0, 1, 44 give 256 + 44 = 300.
    const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (size == 0) {
        return std::unexpected(ReceiveError(name, 0, ReceiveError::ZeroSized{}));
    }
    // Checked before the vector is allocated, so a header alone can't make this process reserve up
    // to 4 GiB.
    if (size > reply_size_limit) {
        return std::unexpected(ReceiveError(name, size, ReceiveError::TooLong{reply_size_limit}));
    }
    std::vector<std::byte> body(size);
    if (!deadline) {
        if (auto got = read_exact(fd, body); !got) {
            return std::unexpected(ReceiveError(name, size, ReceiveError::Body{std::move(got.error())}));
        }
    } else if (auto got = read_with_deadline(fd, body, *deadline); !got) {
        return std::unexpected(ReceiveError(name, size, ReceiveError::BodyNonBlocking{std::move(got.error())}));
    }
    TYRN_LOG_TRACE(receive_target, "Received a message {} of size {}", name, size);
    auto reply = decode_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!reply) {
        return std::unexpected(ReceiveError(name, size, ReceiveError::Decoding{std::move(reply.error())}));
    }
    return std::move(*reply);
}

}  // namespace

errors::Result<void, SendError> send_message(int fd, const Hello& hello, std::optional<Deadline> deadline) {
    return send_body(fd, hello, deadline);
}

errors::Result<void, SendError> send_message(int fd, const Meta& meta, std::optional<Deadline> deadline) {
    return send_body(fd, meta, deadline);
}

// Keeps the mode switch outside receive_frame, so that each of its early returns still passes
// through the switch back to blocking. If that switch fails, its error replaces the result, even a
// decoded reply.
errors::Result<Reply, ReceiveError> receive_reply(int fd, std::optional<Deadline> deadline) {
    if (!deadline) {
        return receive_frame(fd, std::nullopt);
    }
    if (auto mode = set_nonblocking(fd, true); !mode) {
        return std::unexpected(ReceiveError("Reply", 0, ReceiveError::ChangeNonblocking{std::move(mode.error())}));
    }
    auto reply = receive_frame(fd, deadline);
    if (auto mode = set_nonblocking(fd, false); !mode) {
        return std::unexpected(ReceiveError("Reply", 0, ReceiveError::ChangeNonblocking{std::move(mode.error())}));
    }
    return reply;
}

}  // namespace ipc_spsc
