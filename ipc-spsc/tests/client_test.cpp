#include "ipc_spsc/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "ipc_spsc/protocol.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace ipc_spsc;
using namespace std::chrono_literals;

// The directory must stay declared before the path, because members are initialised in that order
// and the path is built from it. Starting a collector is left to each test, so that one can run
// without it.
class OpenProducer : public ::testing::Test {
protected:
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("ipc-spsc"));
    std::string socket_path_ = (dir_ / "collector.sock").string();

    DomainSocketAddress address() const { return testkit::require(parse_domain_socket_address(socket_path_)); }
};

// Follows the normal course: the queue takes its length and batch size from the collector's
// arguments, metas go over the socket and samples through the ring.
TEST_F(OpenProducer, HandsOverTheCollectorsRing) {
    auto collector = testkit::require(
        testkit::StandInCollector::start(socket_path_, dir_.path(), {"--length", "8", "--batch", "1"}));
    auto producer = testkit::require(open_producer(address(), Clock::now() + 2s));
    EXPECT_EQ(producer.queue().length(), 8U);
    EXPECT_EQ(producer.queue().batch_size(), 1U);

    // One meta is sent with a deadline and one without, to take both branches of send_body. The
    // second send relies on the first having left the socket blocking.
    ASSERT_TRUE(send_message(producer.socket(), Meta{"tyrn.queue", 77}, Clock::now() + 2s).has_value());
    ASSERT_TRUE(send_message(producer.socket(), Meta{"tyrn.obtain_backend", 78}, std::nullopt).has_value());
    EXPECT_TRUE(producer.queue().push(77, 1, 5));
    EXPECT_TRUE(producer.queue().push(78, 4, 1234));
    // Samples and metas travel by different routes, so neither count says anything about the
    // other. Both must be reached before the checks below.
    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.samples().size() == 2 && c.metas().size() == 2; }));
    EXPECT_EQ(collector.count("hello 1 2"), 1U);
    EXPECT_EQ(collector.meta_named("tyrn.queue")->id, 77U);
    const auto samples = collector.samples();
    EXPECT_EQ(samples[0].id, 77U);
    EXPECT_EQ(samples[0].kind, 1U);
    EXPECT_EQ(samples[0].value, 5U);
    EXPECT_EQ(samples[1].kind, 4U);
    EXPECT_EQ(samples[1].value, 1234U);
}

// Two pushes don't fill a batch of 100, so the samples can only arrive if dropping the producer
// publishes them.
TEST_F(OpenProducer, DroppedProducerPublishesBeforeTheConnectionEnds) {
    auto collector = testkit::require(testkit::StandInCollector::start(socket_path_, dir_.path(), {"--batch", "100"}));
    {
        // The inner scope destroys the producer before the collector's records are read.
        auto producer = testkit::require(open_producer(address(), Clock::now() + 2s));
        producer.queue().push(1, 0, 1);
        producer.queue().push(1, 0, 2);
    }
    // Only the end of the connection is awaited. The sample count is then read without a further
    // wait, so samples published after the close could be missed and fail the test.
    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") == 1; }));
    EXPECT_EQ(collector.samples().size(), 2U);
}

struct FailureCase {
    std::string label;
    std::vector<std::string> arguments;
    // May contain {ring}, which the test replaces with the ring name the collector reports.
    std::string chain;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

// The base fixture isn't parameterised, so the parameter comes in through WithParamInterface and
// the directory and address helpers are kept.
class OpenProducerFailure
    : public OpenProducer
    , public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenProducerFailure, IsReportedWithItsCauses) {
    auto collector = testkit::require(
        testkit::StandInCollector::start(socket_path_, dir_.path(), GetParam().arguments));
    const auto started = Clock::now();
    // The short deadline lets the silent collector's case end by itself. The 2 s bound further
    // down leaves slack for a slow machine but still catches a call that ignores the deadline.
    auto producer = open_producer(address(), Clock::now() + 500ms);
    ASSERT_FALSE(producer.has_value());
    std::string chain = GetParam().chain;
    // The ring name is known only once the collector runs, so the expected text is completed from
    // its "queue" line, after waiting for that line to appear.
    if (const auto at = chain.find("{ring}"); at != std::string::npos) {
        ASSERT_TRUE(collector.wait_for([](auto& c) { return c.count("queue") == 1; }));
        for (const auto& line : collector.lines()) {
            if (line.starts_with("queue 1 ")) {
                // The 6 is the length of "{ring}" and the 8 that of "queue 1 ". In "queue 1 /abc
                // 16" the next space is at 12, so 12 - 8 = 4 characters, "/abc", are taken.
                chain.replace(at, 6, line.substr(8, line.find(' ', 8) - 8));
            }
        }
    }
    EXPECT_EQ(errors::chain_text(producer.error()), chain);
    EXPECT_LT(Clock::now() - started, 2s);
    // The producer closed its socket: the collector sees the connection end.
    if (GetParam().label != "CloseMidReply") {
        EXPECT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") == 1; }));
    }
}

// The rows follow the stages of opening: version check, frame length, decoding, waiting, reading
// the body and mapping the ring. LengthAboveTheCap announces 2147483647 bytes, over the 65536
// limit, and is refused before a body is read. In the last row the frame is fine and the failure
// comes from the shared memory object, 448 - 424 = 24 bytes short.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenProducerFailure,
    ::testing::Values(FailureCase{"WrongVersion",
                                  {"--reply", "wrong-version", "--supported-version", "3"},
                                  "Protocol mismatch: server version is 3, ours is 2"},
                      FailureCase{"ZeroLength",
                                  {"--reply", "zero-length"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Received a message Reply with an empty body"},
                      FailureCase{"BadVariant",
                                  {"--reply", "bad-variant"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Unable to decode a message Reply (size 12)\n"
                                  "  -> invalid variant index 2, expected 0 or 1"},
                      FailureCase{"ZeroQueueLength",
                                  {"--reply", "zero-queue-length"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Unable to decode a message Reply (size 60)\n  -> queue length is 0"},
                      FailureCase{"Silence",
                                  {"--reply", "silent"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Unable to receive header of a message Reply\n  -> Timeout expired"},
                      FailureCase{"CloseMidReply",
                                  {"--reply", "close-mid-reply"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Unable to receive body of a message Reply (size 60)\n"
                                  "  -> Unable to read data from the reader\n  -> failed to fill whole buffer"},
                      FailureCase{"LengthAboveTheCap",
                                  {"--reply", "huge-length"},
                                  "Unable to receive a reply from the server\nCaused by:\n"
                                  "  -> Refusing a message Reply of size 2147483647: more than 65536 bytes"},
                      FailureCase{"ObjectSmallerThanTheRing",
                                  {"--reply", "small-queue", "--length", "16"},
                                  "Unable to open a producer at {ring}\nCaused by:\n"
                                  "  -> The shared memory object is 424 bytes long, the queue needs 448"}),
    [](const auto& info) { return info.param.label; });

// Uses the same collector arguments as the last table row, but checks the typed error: the name
// and the kind that callers can branch on, not the text.
TEST_F(OpenProducer, RingNameIsTheOneTheCollectorSent) {
    auto collector = testkit::require(
        testkit::StandInCollector::start(socket_path_, dir_.path(), {"--reply", "small-queue", "--length", "16"}));
    auto producer = open_producer(address(), Clock::now() + 2s);
    ASSERT_FALSE(producer.has_value());
    const auto* failure = producer.error().get_if<ProducerError::OpenProducer>();
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->name.starts_with("/tyrn-stand-in-")) << failure->name;
    EXPECT_EQ(failure->source.kind(), mc_ring_buffer::QueueOpenError::Kind::TooSmall);
}

// Nothing listens in either half. A path whose socket file doesn't exist gives ENOENT, while an
// abstract name has no file and gives ECONNREFUSED. The connect loop retries neither code, so both
// fail without using up the 2 s.
TEST_F(OpenProducer, NoCollectorIsAConnectError) {
    auto producer = open_producer(address(), Clock::now() + 2s);
    ASSERT_FALSE(producer.has_value());
    EXPECT_EQ(errors::chain_text(producer.error()),
              "Domain socket initialization error\nCaused by:\n  -> Unable to connect a unix domain socket to the "
              "address " +
                  socket_path_ + "\n  -> ENOENT: No such file or directory");

    const auto abstract = testkit::require(parse_domain_socket_address("@tyrn-test-nobody-listens-here"));
    auto refused = open_producer(abstract, Clock::now() + 2s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(errors::chain_text(refused.error()),
              "Domain socket initialization error\nCaused by:\n  -> Unable to connect a unix domain socket to the "
              "address @tyrn-test-nobody-listens-here\n  -> ECONNREFUSED: Connection refused");
}

TEST_F(OpenProducer, AbstractAddressesWork) {
    // Abstract names aren't confined to the temporary directory, so the process id keeps test runs
    // in parallel from colliding.
    const std::string name = "@tyrn-test-collector-" + std::to_string(::getpid());
    auto collector = testkit::require(testkit::StandInCollector::start(name, dir_.path()));
    auto producer = open_producer(testkit::require(parse_domain_socket_address(name)), Clock::now() + 2s);
    EXPECT_TRUE(producer.has_value());
}

// Both ends of a connected pair of Unix stream sockets.
struct SocketPair {
    UniqueFd ours;
    UniqueFd theirs;
    // Both ends are non-blocking, as the deadline functions need and as the fill and drain loops
    // below need in order to stop. It throws because GoogleTest's ASSERT macros can't be used in a
    // constructor.
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        ours = UniqueFd(ends[0]);
        theirs = UniqueFd(ends[1]);
    }
};

// Sends up to 64 chunks of 1 MiB to a peer that never reads, so the socket buffers fill whatever
// their usual size. Each call has its own 200 ms deadline, and the loop stops at the first
// failure.
TEST(DeadlineTransfers, WriteToAPeerThatDoesNotReadExpires) {
    SocketPair pair;
    const std::string chunk(1 << 20, 'x');
    const auto started = Clock::now();
    // A default-constructed result counts as success, which lets the loop start.
    errors::Result<void, StreamWriteError> written;
    for (int i = 0; i < 64 && written; ++i) {
        written = write_with_deadline(pair.ours.get(), std::as_bytes(std::span(chunk)), Clock::now() + 200ms);
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), StreamWriteError::Kind::TimeoutExpired);
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST(DeadlineTransfers, WritableNowUntilThePeerLeavesTheBufferFull) {
    SocketPair pair;
    EXPECT_TRUE(writable_now(pair.ours.get()));
    const std::string chunk(1 << 16, 'x');
    // Ends when the full buffer makes the non-blocking send return -1.
    while (::send(pair.ours.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    EXPECT_FALSE(writable_now(pair.ours.get()));
    std::string drained(1 << 16, '\0');
    // Reading everything on the other end frees the sender's buffer space, so the last check sees
    // room again.
    while (::recv(pair.theirs.get(), drained.data(), drained.size(), 0) > 0) {
    }
    EXPECT_TRUE(writable_now(pair.ours.get()));
}

// Were SIGPIPE raised, its default action would end the whole test program instead of failing one
// check.
TEST(DeadlineTransfers, WriteToAClosedPeerFailsWithoutASignal) {
    SocketPair pair;
    pair.theirs.reset();
    const std::string bytes = "abc";
    auto written = write_with_deadline(pair.ours.get(), std::as_bytes(std::span(bytes)), Clock::now() + 1s);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(errors::chain_text(written.error()),
              "Unable to write data to the writer\nCaused by:\n  -> Broken pipe (os error 32)");
    // The same through the blocking path, as Meta announcements without a deadline use it.
    ASSERT_TRUE(set_nonblocking(pair.ours.get(), false).has_value());
    EXPECT_FALSE(send_message(pair.ours.get(), Meta{"x", 1}, std::nullopt).has_value());
}

// Two ways for a read to end early. At first nothing is sent, so the deadline runs out. Then 2 of
// the 4 bytes arrive before the peer closes, and the error must be the end of the stream, not a
// timeout.
TEST(DeadlineTransfers, ReadEndsAtTheDeadlineOrAtTheEndOfTheStream) {
    SocketPair pair;
    std::array<std::byte, 4> buffer{};
    auto silent = read_with_deadline(pair.ours.get(), buffer, Clock::now() + 100ms);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().kind(), StreamReadError::Kind::TimeoutExpired);

    ASSERT_EQ(::send(pair.theirs.get(), "ab", 2, 0), 2);
    // Bytes queued before the close can still be read, so the reader gets "ab" first and the end
    // of the stream after it.
    pair.theirs.reset();
    auto ended = read_with_deadline(pair.ours.get(), buffer, Clock::now() + 5s);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(errors::chain_text(ended.error()),
              "Unable to read data from the reader\nCaused by:\n  -> failed to fill whole buffer");
}

// The current time is passed in, so the results are exact and the test doesn't wait. 1500 us is
// rounded down to 1, and thirty days exceed the largest int in milliseconds.
TEST(PollTimeout, IsTheWholeMillisecondsLeft) {
    const auto now = Clock::now();
    EXPECT_EQ(poll_timeout(now - 1s, now), 0);
    EXPECT_EQ(poll_timeout(now, now), 0);
    EXPECT_EQ(poll_timeout(now + 1500us, now), 1);
    EXPECT_EQ(poll_timeout(now + 2s, now), 2000);
    EXPECT_EQ(poll_timeout(now + std::chrono::hours(24 * 30), now), std::nullopt);
}

TEST(SendMessage, WithADeadlineLeavesTheSocketBlocking) {
    SocketPair pair;
    // The pair starts non-blocking. Setting it to blocking first makes the send go through the
    // whole change there and back.
    ASSERT_TRUE(set_nonblocking(pair.ours.get(), false).has_value());
    ASSERT_TRUE(send_message(pair.ours.get(), Hello{}, Clock::now() + 1s).has_value());
    EXPECT_EQ(::fcntl(pair.ours.get(), F_GETFL) & O_NONBLOCK, 0);
    // Four header bytes and the eight-byte body of Hello.
    char received[12];
    ASSERT_EQ(::recv(pair.theirs.get(), received, sizeof received, 0), 12);
    // The explicit 12 is needed because the literal contains zero bytes, and without it the string
    // would end at the first one. The header holds its 8 in the last byte, most significant byte
    // first.
    EXPECT_EQ(std::string(received, 12), std::string("\0\0\0\x08\x02\0\0\0\0\0\0\0", 12));
}

}  // namespace
