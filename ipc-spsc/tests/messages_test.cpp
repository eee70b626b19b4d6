/*
 * Pins the wire bytes and the debug text of the messages, so a change of layout shows up as a
 * failing comparison. Two tables drive parameterised tests: one compares whole frames as hex, the
 * other feeds unframed bodies to the reply decoder and compares either the decoded value or the
 * error text. Plain tests cover sizes and debug forms.
 */
#include "ipc_spsc/messages.hpp"

#include <string>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "testkit/bytes.hpp"

namespace {

using namespace ipc_spsc;
using testkit::hex;

struct FrameCase {
    // Also becomes the generated test's name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    std::string label;
    std::string frame;
    std::string expected_hex;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of dumping the struct's bytes.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.label; }

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, AreTheseBytes) { EXPECT_EQ(hex(GetParam().frame), GetParam().expected_hex); }

// The four-byte length prefix is big-endian and does not count itself, while the integers in the
// body are little-endian. A string is an eight-byte length and then its bytes, and a reply starts
// with a four-byte variant index. QueueCreated with "/q" thus has a body of 4 + 8 + 2 + 8 + 8 = 30
// bytes, prefix 00 00 00 1e.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    ::testing::Values(
        FrameCase{"Hello", frame(encode_body(Hello{})), "00 00 00 08 02 00 00 00 00 00 00 00"},
        FrameCase{"MetaOfTenBytes", frame(encode_body(Meta{"tyrn.queue", 0x0102030405060708ULL})),
                  "00 00 00 1a 0a 00 00 00 00 00 00 00 74 79 72 6e 2e 71 75 65 75 65 08 07 06 05 04 03 02 01"},
        FrameCase{"MetaOfAnEmptyName", frame(encode_body(Meta{"", 1})),
                  "00 00 00 10 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"},
        FrameCase{"WrongVersion", frame(encode_body(Reply{WrongVersion{3}})),
                  "00 00 00 0c 00 00 00 00 03 00 00 00 00 00 00 00"},
        FrameCase{"QueueCreated", frame(encode_body(Reply{QueueCreated{"/q", 4, 1}})),
                  "00 00 00 1e 01 00 00 00 02 00 00 00 00 00 00 00 2f 71 04 00 00 00 00 00 00 00 01 00 00 00 00 00 00 "
                  "00"}),
    [](const auto& info) { return info.param.label; });

TEST(Frames, MetaOfATenByteNameIsThirtyBytes) {
    const std::string body = encode_body(Meta{"0123456789", 7});
    // 8 for the name's length, 10 for the name and 8 for the id; framing adds 4.
    EXPECT_EQ(body.size(), 26U);
    EXPECT_EQ(frame(body).size(), 30U);
}

struct DecodeCase {
    std::string label;
    std::string body;
    std::string decoded;  // the debug form, or the decoding error
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.label; }

class ReplyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReplyDecoding, GivesTheReplyOrWhyNot) {
    const auto reply = decode_reply(GetParam().body);
    // Success and failure both reduce to a string, so one table holds both; the error is read only
    // when there is no reply.
    EXPECT_EQ(reply ? debug_text(*reply) : reply.error().message(), GetParam().decoded);
}

// Builds a body without the length prefix, which is what decode_reply takes. Zero values are
// encoded as given, so the zero cases exercise the decoder's own checks.
std::string queue_created(std::string name, std::uint64_t length, std::uint64_t batch) {
    return encode_body(Reply{QueueCreated{std::move(name), length, batch}});
}

// The cuts are chosen by offset: the index and name length fill 12 bytes, so 14 leaves two of the
// five name bytes, and 20 keeps the whole name (up to 17) but only three bytes of the queue
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyDecoding,
    ::testing::Values(
        DecodeCase{"WrongVersion", encode_body(Reply{WrongVersion{3}}), "WrongVersion { supported_version: 3 }"},
        DecodeCase{"QueueCreated", queue_created("/ring", 4096, 64),
                   "QueueCreated { name: \"/ring\", length: 4096, batch_size: 64 }"},
        DecodeCase{"TrailingBytesIgnored", queue_created("/r", 1, 1) + "xyz",
                   "QueueCreated { name: \"/r\", length: 1, batch_size: 1 }"},
        DecodeCase{"VariantTwo", testkit::bytes({2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}),
                   "invalid variant index 2, expected 0 or 1"},
        DecodeCase{"ZeroLength", queue_created("/r", 0, 1), "queue length is 0"},
        DecodeCase{"ZeroBatchSize", queue_created("/r", 4, 0), "batch size is 0"},
        DecodeCase{"NameNotUtf8", queue_created("/\xff", 4, 1), "invalid UTF-8 in a string"},
        DecodeCase{"NameLongerThanTheBody", queue_created("/ring", 4, 1).substr(0, 14),
                   "unexpected end of the message in a string"},
        DecodeCase{"EndsEarly", queue_created("/ring", 4, 1).substr(0, 20), "unexpected end of the message"},
        DecodeCase{"NoVariantIndex", testkit::bytes({1, 0}), "unexpected end of the message"}),
    [](const auto& info) { return info.param.label; });

TEST(DebugForms, NameRecordAndFields) {
    EXPECT_EQ(debug_text(Hello{}), "Hello { version: 2 }");
    EXPECT_EQ(debug_text(Meta{"tyrn.queue", 42}), "Meta { name: \"tyrn.queue\", id: MetricId(42) }");
}

}  // namespace
