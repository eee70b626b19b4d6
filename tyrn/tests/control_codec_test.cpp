/*
 * Pins the bytes of the control protocol and what ControlCodec does when they arrive whole, in
 * pieces or damaged. A frame is a four-byte little-endian length and a payload that starts with a
 * four-byte variant index; lists and texts inside it carry an eight-byte count. A decode call
 * gives an error, an empty optional or one message, and takes a decoded frame out of the buffer,
 * so a caller appends bytes and calls again on the same codec. Commands are capped at 64 KiB,
 * replies are not.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testkit/bytes.hpp"
#include "tyrn/control/codec.hpp"

namespace {

using testkit::bytes_from_hex;

using connection::ConnectionAddress;
using connection::IpSocketAddress;
using stats::ConnectionStats;
using stats::ServerState;
using tyrn::control::ByteBuffer;
using tyrn::control::ControlCodec;
using tyrn::control::ControlCommand;
using tyrn::control::ControlDecodeError;
using tyrn::control::ControlEncodeError;
using tyrn::control::ControlReply;
using tyrn::control::WireError;

// Takes the first buffer by value and appends to that copy, so calls can be nested to build a
// frame from its parts.
ByteBuffer cat(ByteBuffer a, const ByteBuffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The result is dereferenced without a check, so the path must be one that uds_address_from_path
// accepts.
ConnectionAddress unix_path(const std::string& path) { return *connection::uds_address_from_path(path); }
ConnectionAddress v4(std::uint16_t port) { return IpSocketAddress::v4({127, 0, 0, 1}, port); }

// What decoding a command buffer gives: commands, "more" or the error's text.
std::vector<std::string> decode_commands(ByteBuffer buffer) {
    // One codec serves the whole buffer, as it would on a connection. Each decoded command
    // shortens the buffer, so the loop ends with either "more" or an error as the last entry, and
    // nothing after an error is decoded.
    ControlCodec codec;
    std::vector<std::string> out;
    for (;;) {
        auto decoded = codec.decode_command(buffer);
        if (!decoded) {
            // Joins the outer message, which quotes the payload, and its cause, so that a table
            // row can check both.
            out.push_back("error: " + decoded.error().message() + " / " + decoded.error().source()->message());
            return out;
        }
        // An empty optional is no failure: the bytes so far do not make a whole frame.
        if (!*decoded) {
            out.push_back("more");
            return out;
        }
        out.emplace_back(tyrn::control::command_name(**decoded));
    }
}

// expected lists the outcome of each decode call in order, including the final "more" or error.
struct CommandCase {
    const char* name;
    const char* bytes;
    std::vector<std::string> expected;
};

TEST(ControlCodecTest, CommandFrames) {
    // "04000000 02000000" is length 4 and index 2, Quit. A payload may be longer than its command
    // needs: with length 6 the bytes aa bb are dropped along with the frame, or they would be read
    // as the next length. "00000100" is 65536, which is still allowed and waits for its payload,
    // while "01000100" is 65537 and is refused on the length alone, so the quoted data is empty.
    // Quoted bytes are escaped, as in 0a 5c 22.
    const std::vector<CommandCase> cases{
        {"clients", "04000000 00000000", {"Clients", "more"}},
        {"servers", "04000000 01000000", {"Servers", "more"}},
        {"quit", "04000000 02000000", {"Quit", "more"}},
        {"two frames in one read", "04000000 02000000 04000000 00000000", {"Quit", "Clients", "more"}},
        {"extra payload bytes ignored", "06000000 01000000 aabb", {"Servers", "more"}},
        {"length only", "04000000", {"more"}},
        {"part of a length", "0400", {"more"}},
        {"empty payload", "00000000", {"error: Decoding error on data b\"\" / unexpected end of data"}},
        {"three byte payload",
         "03000000 0a5c22",
         {"error: Decoding error on data b\"\\n\\\\\\\"\" / unexpected end of data"}},
        {"index 3",
         "04000000 03000000",
         {"error: Decoding error on data b\"\\x03\\0\\0\\0\" / invalid value: integer `3`, expected variant index 0 "
          "<= i < 3"}},
        {"index 5 after a good frame",
         "04000000 00000000 04000000 05000000",
         {"Clients",
          "error: Decoding error on data b\"\\x05\\0\\0\\0\" / invalid value: integer `5`, expected variant index 0 "
          "<= i < 3"}},
        {"64 KiB announced waits", "00000100", {"more"}},
        {"over 64 KiB announced",
         "01000100",
         {"error: Decoding error on data b\"\" / frame of 65537 bytes exceeds the limit of 65536 bytes"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_commands(bytes_from_hex(c.bytes)), c.expected) << c.name;
    }
}

// The pieces end inside the length, right after it, and at the end of the payload. The codec must
// stay the same across calls, because it remembers a length it has already read.
TEST(ControlCodecTest, ASplitCommandFrameDecodesAfterItsLastPiece) {
    ControlCodec codec;
    ByteBuffer buffer;
    std::vector<std::string> seen;
    for (const char* piece : {"04", "000000", "01000000"}) {
        const ByteBuffer bytes = bytes_from_hex(piece);
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        auto decoded = codec.decode_command(buffer);
        ASSERT_TRUE(decoded.has_value());
        seen.emplace_back(*decoded ? tyrn::control::command_name(**decoded) : "more");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"more", "more", "Servers"}));
    // Nothing of the frame may stay behind, or it would be taken for the start of the next one.
    EXPECT_TRUE(buffer.empty());
}

TEST(ControlCodecTest, AnOversizedCommandFrameIsRefusedBeforeItsPayloadArrives) {
    ControlCodec codec;
    // The announced length is 4,294,967,295, and only four payload bytes are present. Waiting for
    // the rest would let the buffer grow up to that size.
    ByteBuffer buffer = bytes_from_hex("ffffffff 00000000");
    auto decoded = codec.decode_command(buffer);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ControlDecodeError::Kind::Decoding);
    // std::get throws if the variant holds another alternative, so this line depends on the kind
    // checked just above.
    const auto& decoding = std::get<ControlDecodeError::Decoding>(decoded.error().variant());
    EXPECT_EQ(decoding.source.kind(), WireError::Kind::FrameTooLarge);

    // The reply side keeps no cap: a large reply frame only waits for its bytes.
    ControlCodec client;
    // The length is 0x100000, or 1,048,576 bytes, sixteen times the cap on commands.
    // pending_length() shows that the codec has read it and is waiting.
    ByteBuffer reply = bytes_from_hex("00001000 00000000");
    auto waiting = client.decode_reply(reply);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(waiting->has_value());
    EXPECT_EQ(client.pending_length(), std::optional<std::uint32_t>(0x100000));
}

// decode_command_eof is for the moment when no more bytes will come, so here an empty optional
// means a clean end and not "more". A complete frame still decodes. Two bytes of a length or half
// a payload are an error, while a complete length with nothing after it counts as a clean end.
TEST(ControlCodecTest, TheEndOfTheStream) {
    struct Case {
        const char* name;
        const char* bytes;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"nothing buffered", "", "end"},
        {"only a length", "04000000", "end"},
        {"part of a length", "0400", "I/O error while decoding command / bytes remaining on stream"},
        {"part of a payload", "04000000 0100", "I/O error while decoding command / bytes remaining on stream"},
        {"a whole frame", "04000000 02000000", "Quit"},
    };
    for (const auto& c : cases) {
        ControlCodec codec;
        ByteBuffer buffer = bytes_from_hex(c.bytes);
        auto decoded = codec.decode_command_eof(buffer);
        std::string got;
        if (!decoded) {
            got = decoded.error().message() + " / " + decoded.error().source()->message();
        } else {
            got = *decoded ? std::string(tyrn::control::command_name(**decoded)) : "end";
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// One row serves three checks: encoding reply gives frame, decoding frame gives reply, and
// debug_string() gives printed.
struct ReplyCase {
    const char* name;
    ControlReply reply;
    ByteBuffer frame;
    const char* printed;
};

TEST(ControlCodecTest, RepliesBothWays) {
    // The IPv4 client's length 0x1a is 26: 4 for the reply index, 8 for the count, 4 for the
    // address kind, 4 for the IP version, 4 for the IP and 2 for the port. Port 5432 is 0x1538 and
    // goes out as 38 15. Server states are numbered establishing 0, error 1, waiting 2 and active
    // 3. A Unix address starts with one byte telling whether a path follows, so the unnamed socket
    // is a single 00.
    const std::vector<ReplyCase> cases{
        {"no clients", ControlReply::Clients{}, bytes_from_hex("0c000000 00000000 0000000000000000"), "Clients([])"},
        {"quit", ControlReply::Quit{}, bytes_from_hex("04000000 02000000"), "Quit"},
        {"one IPv4 client", ControlReply::Clients{{ConnectionStats{v4(5432)}}},
         bytes_from_hex("1a000000 00000000 0100000000000000 00000000 00000000 7f000001 3815"),
         "Clients([ConnectionStats { address: 127.0.0.1:5432 }])"},
        {"IPv6 establishing and an active Unix backend",
         ControlReply::Servers{
             {ServerState::establishing(IpSocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6432)),
              ServerState::active(unix_path("/tmp/s"))}},
         cat(bytes_from_hex("41000000 01000000 0200000000000000"),
             cat(bytes_from_hex("00000000 00000000 01000000 00000000000000000000000000000001 2019"),
                 bytes_from_hex("03000000 01000000 01 0600000000000000 2f746d702f73"))),
         "Servers([Establishing([::1]:6432), Active(ConnectionStats { address: /tmp/s })])"},
        {"error with an empty text on an unnamed socket, and a waiting backend",
         ControlReply::Servers{{ServerState::error(connection::UnixAddress(), ""), ServerState::waiting(v4(1))}},
         cat(bytes_from_hex("2f000000 01000000 0200000000000000"),
             cat(bytes_from_hex("01000000 01000000 00 0000000000000000"),
                 bytes_from_hex("02000000 00000000 00000000 7f000001 0100"))),
         "Servers([Error([unnamed], \"\"), Waiting(ConnectionStats { address: 127.0.0.1:1 })])"},
        {"error text with quotes", ControlReply::Servers{{ServerState::error(v4(2), "a\"b\x10")}},
         cat(bytes_from_hex("2a000000 01000000 0100000000000000"),
             bytes_from_hex("01000000 00000000 00000000 7f000001 0200 0400000000000000 61226210")),
         "Servers([Error(127.0.0.1:2, \"a\\\"b\\u{10}\")])"},
    };
    for (const auto& c : cases) {
        ControlCodec codec;
        ByteBuffer out;
        ASSERT_TRUE(codec.encode(c.reply, out).has_value()) << c.name;
        EXPECT_EQ(out, c.frame) << c.name;
        EXPECT_EQ(c.reply.debug_string(), c.printed) << c.name;

        // A second codec decodes, so the result cannot rest on anything the encoding one
        // remembers. The input is the row's frame and not out, which keeps the two directions
        // independent.
        ControlCodec client;
        ByteBuffer in = c.frame;
        auto decoded = client.decode_reply(in);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().source()->message();
        ASSERT_TRUE(decoded->has_value()) << c.name;
        EXPECT_EQ(**decoded, c.reply) << c.name;
        EXPECT_TRUE(in.empty()) << c.name;
    }
}

TEST(ControlCodecTest, BadReplyPayloads) {
    const std::string path107(107, 'p');
    const std::string path108(108, 'p');
    // Builds a Clients reply with one Unix address. The fixed part is 17 bytes and the path's
    // count 8, so 107 bytes of path give a payload of 132. Only the lowest byte of each length is
    // set, which holds for paths of up to 230 bytes.
    auto unix_reply = [](const std::string& path) {
        ByteBuffer payload = bytes_from_hex("00000000 0100000000000000 01000000 01");
        ByteBuffer length(8, 0);
        length[0] = static_cast<std::uint8_t>(path.size());
        payload = cat(payload, length);
        payload.insert(payload.end(), path.begin(), path.end());
        ByteBuffer frame(4, 0);
        frame[0] = static_cast<std::uint8_t>(payload.size());
        return cat(frame, payload);
    };
    struct Case {
        const char* name;
        ByteBuffer frame;
        const char* expected;
    };
    // The frame lengths are right in these rows, so the errors come from the payload. In c3 28 the
    // first byte opens a two-byte UTF-8 sequence that 28 cannot continue. A count of 5 with no
    // entries after it runs out of data. The last two rows mark the path limit from both sides:
    // 107 bytes pass, 108 do not.
    const std::vector<Case> cases{
        {"reply index 3", bytes_from_hex("04000000 03000000"),
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"server state index 4", bytes_from_hex("14000000 01000000 0100000000000000 04000000 00000000"),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"address index 2", bytes_from_hex("14000000 00000000 0100000000000000 02000000 00000000"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"socket address kind 2", bytes_from_hex("14000000 00000000 0100000000000000 00000000 02000000"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"optional byte 2", bytes_from_hex("11000000 00000000 0100000000000000 01000000 02"),
         "invalid value: integer `2`, expected an option tag 0 or 1"},
        {"path not UTF-8", bytes_from_hex("1b000000 00000000 0100000000000000 01000000 01 0200000000000000 c328"),
         "invalid UTF-8 in string"},
        {"count beyond the payload", bytes_from_hex("0c000000 00000000 0500000000000000"), "unexpected end of data"},
        {"path of 108 bytes", unix_reply(path108), "Address is too long: 108 > 107"},
        {"path of 107 bytes", unix_reply(path107), "ok"},
    };
    for (const auto& c : cases) {
        ControlCodec client;
        ByteBuffer in = c.frame;
        auto decoded = client.decode_reply(in);
        // Only the cause is compared, since the outer message would also quote the payload bytes.
        const std::string got = decoded ? (*decoded ? "ok" : "more") : decoded.error().source()->message();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(ControlCodecTest, AnIpv6ScopeIdIsNotSent) {
    ControlCodec codec;
    ByteBuffer out;
    std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The trailing 7 and 3 fill the flow information and the scope id. The wire form has room for
    // the IP and the port only, so both come back as 0.
    const ControlReply reply = ControlReply::Clients{{ConnectionStats{IpSocketAddress::v6(link_local, 5432, 7, 3)}}};
    ASSERT_TRUE(codec.encode(reply, out).has_value());
    auto decoded = ControlCodec().decode_reply(out);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    // tcp points into decoded, which therefore has to outlive the checks below.
    const auto* tcp = (*decoded)->get_if<ControlReply::Clients>()->clients.at(0).address.as_tcp();
    EXPECT_EQ(tcp->scope_id(), 0U);
    EXPECT_EQ(tcp->flowinfo(), 0U);
    EXPECT_EQ(tcp->port(), 5432);
}

TEST(ControlCodecTest, ARefusedMessageLeavesTheBufferAlone) {
    ControlCodec codec;
    // One byte is already in the buffer, so both a leftover of the failed message and a cleared
    // buffer would be noticed.
    ByteBuffer out = bytes_from_hex("aa");
    // A socket path may hold any such bytes, but it is sent as a string and so must be UTF-8. The
    // refusal comes from encode, not from making the address.
    const std::string not_utf8("\xc3\x28", 2);
    auto encoded = codec.encode(ControlReply::Servers{{ServerState::active(unix_path(not_utf8))}}, out);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind(), ControlEncodeError::Kind::Encoding);
    EXPECT_EQ(encoded.error().source()->message(), "invalid UTF-8 in string");
    // rfind with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(encoded.error().message().rfind("Encoding error on data Servers([Active(", 0), 0U);
    EXPECT_EQ(out, bytes_from_hex("aa"));

    // The same codec still works after a refusal, and it appends behind the bytes already present.
    ASSERT_TRUE(codec.encode(ControlCommand::Servers, out).has_value());
    EXPECT_EQ(out, bytes_from_hex("aa 04000000 01000000"));
}

}  // namespace
