// Fuzz target: control frames, as the pooler reads commands and the control
// client reads replies, arriving in pieces; every message decoded encodes
// back to a frame that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "fuzz/targets.hpp"
#include "tyrn/control/codec.hpp"

namespace fuzz {

namespace {

namespace control = tyrn::control;

template <typename M, typename Decode>
void check_round_trip(const M& message, Decode decode) {
    // A fresh codec keeps the state of the stream being decoded out of the round trip.
    control::ControlCodec codec;
    control::ByteBuffer frame;
    auto encoded = codec.encode(message, frame);
    if (!encoded) {
        fail(fmt::format("a decoded message does not encode: {}", errors::ErrorChain{encoded.error()}));
    }
    auto decoded = decode(codec, frame);
    // Four outcomes break the rule: a decoding error, a frame taken as incomplete, a different
    // message, and bytes left over after the message.
    if (!decoded || !*decoded || !(**decoded == message) || !frame.empty()) {
        fail(fmt::format("{} does not come back from its frame", control::debug_string(message)));
    }
}

// Feeds the input in pieces of `piece` bytes and decodes after each.
template <typename Decode, typename DecodeEof, typename Check>
void decode_all(Input input, std::size_t piece, Decode decode, DecodeEof decode_eof, Check check) {
    // Codec and buffer live across all pieces, so a frame begun in one piece can be completed by a
    // later one.
    control::ControlCodec codec;
    control::ByteBuffer buffer;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const auto end = std::min(input.size(), at + piece);
        buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(end));
        // One piece may complete several frames, so decoding repeats until the codec reports that
        // it needs more bytes.
        for (;;) {
            auto message = decode(codec, buffer);
            if (!message) {
                (void)fmt::format("{}", errors::ErrorChain{message.error()});
                // A refusal ends the whole pass: later pieces are not fed and the end-of-input
                // decoder is not called.
                return;
            }
            if (!*message) {
                break;
            }
            check(**message);
        }
    }
    // Whatever is still buffered meets the end of input here. This also runs for an empty input,
    // for which the loop above makes no pass, and it may yield one last message to check.
    auto last = decode_eof(codec, buffer);
    if (!last) {
        (void)fmt::format("{}", errors::ErrorChain{last.error()});
    } else if (*last) {
        check(**last);
    }
}

}  // namespace

void control_frames(Input input) {
    // These lambdas give the command and reply decoders one call shape, so the templates above
    // serve both directions.
    const auto command = [](control::ControlCodec& codec, control::ByteBuffer& buffer) {
        return codec.decode_command(buffer);
    };
    const auto command_eof = [](control::ControlCodec& codec, control::ByteBuffer& buffer) {
        return codec.decode_command_eof(buffer);
    };
    const auto reply = [](control::ControlCodec& codec, control::ByteBuffer& buffer) {
        return codec.decode_reply(buffer);
    };
    const auto reply_eof = [](control::ControlCodec& codec, control::ByteBuffer& buffer) {
        return codec.decode_reply_eof(buffer);
    };
    // The first size delivers everything at once, the second splits frames across pieces: 7 bytes
    // arrive as one piece of 7, then as 3, 3 and 1. Adding 1 keeps the step above zero. Commands
    // and replies each start over with a new codec.
    for (const std::size_t piece : {input.size() + 1, std::size_t{3}}) {
        decode_all(input, piece, command, command_eof,
                   [&](control::ControlCommand decoded) { check_round_trip(decoded, command); });
        decode_all(input, piece, reply, reply_eof, [&](const control::ControlReply& decoded) {
            (void)decoded.debug_string();
            check_round_trip(decoded, reply);
        });
    }
}

}  // namespace fuzz
