// The send batch's slots and flushes through a fake system-call layer, and
// the receive batch's passes over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "kolda/udp/batch.hpp"
#include "kolda/udp/datagram.hpp"
#include "kolda/udp/receiver.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "testkit/require.hpp"
#include "udp_test_support.hpp"

namespace kolda::udp {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Parsed once and dereferenced unchecked, which holds because the text is a valid literal.
const auto group = *connection::IpSocketAddress::parse("239.1.2.3:9999");

// Takes what each sendmmsg hands it, datagram by datagram, and answers as
// scripted: a count to take at most, or -errno; unscripted calls take all.
class FakeSysCalls final : public SysCalls {
public:
    struct Call {
        unsigned count;
    };

    // Answers still to give, taken from the front, one per call. A test can refill it between
    // flushes.
    std::deque<int> script;
    // Every call is recorded with the count it was offered, including calls that then fail, so a
    // test can see retries.
    std::vector<Call> calls;
    // Holds just the datagrams that a call accepted, in sending order across all flushes.
    std::vector<std::vector<std::uint8_t>> sent;

    int sendmmsg(int, mmsghdr* headers, unsigned count, int) override {
        calls.push_back({count});
        int take = static_cast<int>(count);
        if (!script.empty()) {
            const int next = script.front();
            script.pop_front();
            // A failing call returns before the copy loop, so it adds to `calls` but nothing to
            // `sent`, as a real failed sendmmsg sends nothing.
            if (next < 0) {
                errno = -next;
                return -1;
            }
            // Clamped to the offered count, because a larger scripted number would make the loop
            // read past the headers.
            take = std::min(take, next);
        }
        for (int i = 0; i < take; ++i) {
            std::vector<std::uint8_t> bytes;
            const auto& header = headers[i].msg_hdr;
            // A datagram may be gathered from several pieces, such as the shared node header and
            // the slot's payload. They are joined here into the bytes a receiver would see.
            for (std::size_t v = 0; v < header.msg_iovlen; ++v) {
                const auto* start = static_cast<const std::uint8_t*>(header.msg_iov[v].iov_base);
                bytes.insert(bytes.end(), start, start + header.msg_iov[v].iov_len);
            }
            sent.push_back(std::move(bytes));
        }
        return take;
    }
    // Reports an empty socket. The tests of receiving use real sockets instead.
    int recvmmsg(int, mmsghdr*, unsigned, int) override {
        errno = EAGAIN;
        return -1;
    }
};

// A descriptor that is always writable and reaches no network.
UdpSocket fake_socket(FakeSysCalls& calls) {
    // One end of the pair is kept just to give the runtime a descriptor to wait on. The datagrams
    // themselves go to the fake's `sendmmsg`.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    return UdpSocket(fds[0], AF_INET, calls);
}

// Encodes into a roomy slot, then shrinks it to the length the encoder returned, so the result
// compares equal to a batch payload.
std::vector<std::uint8_t> encoded(const state::Rpc& rpc) {
    std::vector<std::uint8_t> slot(256);
    slot.resize(testkit::require(udp::encode_rpc(rpc, slot)));
    return slot;
}

// Skips the node header and decodes the message behind it. The tests give each heartbeat its own
// term, so the term tells which push a sent datagram came from.
std::uint32_t term_of(const std::vector<std::uint8_t>& datagram, std::size_t header_length) {
    WireReader in(std::span<const std::uint8_t>(datagram).subspan(header_length));
    return testkit::require(udp::decode_rpc(in)).term().value;
}

struct Flusher {
    // The runtime outlives the socket registered with it.
    runtime::Runtime rt{1};
    // Declared before the socket, which is built on a reference to it. Members are destroyed in
    // reverse order, so the socket goes first.
    FakeSysCalls calls;
    UdpSocket socket = fake_socket(calls);

    // Runs one flush to its end. The outer result tells whether the runtime finished the coroutine
    // and is checked here; the inner one is the flush's own outcome, which the caller judges.
    errors::Result<void, UdpSenderError> flush(UdpSendBuffer& batch, const state::Node& header = test::node(7)) {
        auto done = rt.block_on([&]() -> awaitable<errors::Result<void, UdpSenderError>> {
            co_return co_await udp_flush(batch, socket, header);
        });
        EXPECT_TRUE(done);
        return *done;
    }
};

// Seven 8-byte fields: the node id, three log indexes, the leader id and the lengths of the two
// sets, so 7 * 8 = 56. A node with members in its sets would need more.
constexpr std::size_t header_length = 56;  // test::node() has empty sets

// After A and B leave slots 0 and 1, `first` is 2. New messages take the freed slots downwards, C
// in 1 and D in 0, and then continue upwards with E in 2. The queue thus stays one contiguous run
// of slots.
TEST(SendBatch, SlotsBelowFirstFillDownwardsAfterAFlush) {
    Flusher f;
    UdpSendBuffer batch(4, 256, group);
    testkit::require(udp_push_rpc(batch, test::heartbeat(1)));  // A
    testkit::require(udp_push_rpc(batch, test::heartbeat(2)));  // B
    ASSERT_TRUE(f.flush(batch));
    EXPECT_EQ(batch.first(), 2u);
    EXPECT_EQ(batch.queued(), 0u);
    testkit::require(udp_push_rpc(batch, test::heartbeat(3)));  // C: slot 1
    testkit::require(udp_push_rpc(batch, test::heartbeat(4)));  // D: slot 0
    testkit::require(udp_push_rpc(batch, test::heartbeat(5)));  // E: slot 2
    auto bytes = [&](std::size_t slot) {
        const auto payload = batch.payload(slot);
        return std::vector<std::uint8_t>(payload.begin(), payload.end());
    };
    EXPECT_EQ(bytes(1), encoded(test::heartbeat(3)));
    EXPECT_EQ(bytes(0), encoded(test::heartbeat(4)));
    EXPECT_EQ(bytes(2), encoded(test::heartbeat(5)));
    ASSERT_TRUE(f.flush(batch));
    // The flush sends in slot order and not in push order, so D (4) leaves before C (3), followed
    // by E (5).
    std::vector<std::uint32_t> order;
    for (const auto& datagram : f.calls.sent) {
        order.push_back(term_of(datagram, header_length));
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 4, 3, 5}));
}

TEST(SendBatch, AMessageLargerThanASlotFailsAndLeavesTheQueueAsItWas) {
    logging::LogCapture logs;
    // Slots of 16 bytes hold a heartbeat of 8 bytes but not an append reply, which needs 4 + 4 + 1
    // + 8 = 17.
    UdpSendBuffer batch(2, 16, group);
    testkit::require(udp_push_rpc(batch, test::heartbeat(1)));
    auto pushed = udp_push_rpc(batch, state::Rpc::AppendEntryReply{state::Term{1}, true, state::LogIndex{3}});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(errors::chain_text(pushed.error()),
              "error while rpc serialization\nCaused by:\n  -> io error: failed to write whole buffer");
    // The failed push must not claim a slot, or the next flush would send a half-written message.
    EXPECT_EQ(batch.first(), 0u);
    EXPECT_EQ(batch.queued(), 1u);
    testkit::require(udp_push_rpc(batch, test::heartbeat(2)));
    // The batch is full with two messages. Unlike `udp_push_rpc`, whose result is checked here,
    // this call reports the drop in the log.
    udp_send_rpc(batch, test::heartbeat(3));
    EXPECT_TRUE(logs.contains("[ERROR] [kolda::udp::sender] rpc is dropped!: udp send buffer is full"));
    EXPECT_EQ(batch.queued(), 2u);
}

TEST(SendBatch, ASysDatagramLeavesWithoutTheHeaderTheRpcDatagramsCarry) {
    Flusher f;
    UdpSendBuffer batch(4, 256, group);
    testkit::require(udp_push_rpc(batch, test::heartbeat(5)));
    testkit::require(udp_push_sys(batch, state::SysMessage::Hello{}));
    ASSERT_TRUE(f.flush(batch));
    ASSERT_EQ(f.calls.sent.size(), 2u);
    // The 56-byte header plus 8 bytes of heartbeat, that is a 4-byte index and a 4-byte term.
    EXPECT_EQ(f.calls.sent[0].size(), 64u);
    EXPECT_EQ(f.calls.sent[1], (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // Whether to send the header is kept per slot, so both kinds can share one batch. Slot 1 holds
    // the Hello.
    EXPECT_FALSE(batch.carries_header(1));
}

TEST(SendBatch, OneCallTakesAtMost1024Datagrams) {
    Flusher f;
    // The capacity is well above the limit of one call, so the flush has to split: 3000 = 1024 +
    // 1024 + 952.
    UdpSendBuffer batch(3000, 64, group);
    for (int i = 0; i < 3000; ++i) {
        testkit::require(udp_push_rpc(batch, test::heartbeat(1)));
    }
    ASSERT_TRUE(f.flush(batch));
    ASSERT_EQ(f.calls.calls.size(), 3u);
    EXPECT_EQ(f.calls.calls[0].count, 1024u);
    EXPECT_EQ(f.calls.calls[1].count, 1024u);
    EXPECT_EQ(f.calls.calls[2].count, 952u);
    EXPECT_EQ(f.calls.sent.size(), 3000u);
}

TEST(SendBatch, PartialInterruptedAndBlockedSendsFinishWithinOneFlush) {
    Flusher f;
    UdpSendBuffer batch(10, 64, group);
    for (std::uint32_t term = 1; term <= 10; ++term) {
        testkit::require(udp_push_rpc(batch, test::heartbeat(term)));
    }
    // The ten datagrams go out as follows: 3 are taken, the call with 7 left is interrupted, 4 are
    // taken, the call with 3 left would block, and the unscripted last call takes those 3.
    f.calls.script = {3, -EINTR, 4, -EAGAIN};
    ASSERT_TRUE(f.flush(batch));
    std::vector<std::uint32_t> terms;
    for (const auto& datagram : f.calls.sent) {
        terms.push_back(term_of(datagram, header_length));
    }
    EXPECT_EQ(terms, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    std::vector<unsigned> counts;
    for (const auto& call : f.calls.calls) {
        counts.push_back(call.count);
    }
    // A repeated count is a retry after an error: 7 after EINTR and 3 after EAGAIN. Neither may
    // advance the queue or end the flush with an error.
    EXPECT_EQ(counts, (std::vector<unsigned>{10, 7, 7, 3, 3}));
    EXPECT_EQ(batch.queued(), 0u);
}

TEST(SendBatch, ASendErrorKeepsTheUnsentDatagramsForTheNextFlush) {
    Flusher f;
    UdpSendBuffer batch(4, 64, group);
    for (std::uint32_t term = 1; term <= 4; ++term) {
        testkit::require(udp_push_rpc(batch, test::heartbeat(term)));
    }
    // The first call takes one datagram, and the second fails with an error that is not retried
    // within the flush.
    f.calls.script = {1, -ENOBUFS};
    auto failed = f.flush(batch);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "sendmmsg error");
    // The one accepted datagram is gone from the queue and the other three remain, so a later
    // flush neither repeats term 1 nor loses term 2.
    EXPECT_EQ(batch.first(), 1u);
    EXPECT_EQ(batch.queued(), 3u);
    // The script is used up by now, so this flush goes through and starts with term 2.
    ASSERT_TRUE(f.flush(batch));
    EXPECT_EQ(f.calls.sent.size(), 4u);
    EXPECT_EQ(term_of(f.calls.sent[1], header_length), 2u);
}

// A UDP socket on 127.0.0.1 and a second one that sends to it.
struct LoopbackPair {
    int receiver = -1;
    int sender = -1;
    // Zeroed at first, so the port given to bind is 0 and the kernel picks a free one. Afterwards
    // it holds the real port that `send` needs.
    sockaddr_in address{};

    LoopbackPair() {
        // Non-blocking, so a read pass that finds no datagram returns instead of holding up the
        // runtime's thread.
        receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
        sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    // Closes the sender alone: each test hands the receiver's descriptor to a `UdpSocket`.
    ~LoopbackPair() { ::close(sender); }

    void send(const std::vector<std::uint8_t>& bytes) const {
        ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
};

// The message is encoded directly behind the header, at the offset the header encoder returned,
// and the buffer is then cut to the sum of both lengths.
std::vector<std::uint8_t> rpc_datagram(const state::Node& header, const state::Rpc& rpc) {
    std::vector<std::uint8_t> bytes(512);
    const auto head = testkit::require(udp::encode_node_header(header, bytes));
    const auto body = testkit::require(udp::encode_rpc(rpc, std::span(bytes).subspan(head)));
    bytes.resize(head + body);
    return bytes;
}

// The counts are of messages that decode. A test that sends broken datagrams leaves them out, or
// it would ask for more than can arrive.
ReceivedDatagrams receive(runtime::Runtime& rt, UdpRecvBuffer& batch, std::size_t rpcs, std::size_t sys) {
    auto got = rt.block_on(test::read_until(batch, rpcs, sys, 5000ms));
    EXPECT_TRUE(got);
    return *got;
}

TEST(RecvBatch, APassDeliversWhatDecodesAndLogsOneLinePerBrokenDatagram) {
    logging::LogCapture logs;
    runtime::Runtime rt(1);
    LoopbackPair pair;
    UdpRecvBuffer batch(UdpSocket(pair.receiver, AF_INET), 8, 1024);
    pair.send(rpc_datagram(test::node(3), test::heartbeat(1)));
    auto cut = rpc_datagram(test::node(4), test::heartbeat(2));
    // 20 bytes end in the middle of the third 8-byte header field, so decoding fails in the header
    // and never reaches the message.
    cut.resize(20);
    pair.send(cut);
    pair.send({0, 0, 0, 0});
    pair.send(rpc_datagram(test::node(5), test::heartbeat(3)));
    // Four datagrams were sent, but the cut one yields no message: two RPCs and one Hello remain.
    // The last RPC shows that a broken datagram does not end the pass.
    const auto got = receive(rt, batch, 2, 1);
    ASSERT_EQ(got.rpcs.size(), 2u);
    EXPECT_EQ(got.rpc_sources[0].to_string(), "127.0.0.1");
    ASSERT_EQ(got.sys.size(), 1u);
    EXPECT_EQ(logs.count_containing("udp deserialization error: "), 1u);
    EXPECT_TRUE(logs.contains("udp deserialization error: error while header deserialization"));
    const auto lines = logs.lines();
    // Joined with newlines so that the two-line cause can be found whether the capture keeps it in
    // one entry or splits it.
    const std::string all = fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_NE(all.find("Caused by:\n  -> io error: failed to fill whole buffer"), std::string::npos);
}

TEST(RecvBatch, ADatagramLongerThanItsSlotIsCutAndItsSizeLogged) {
    logging::LogCapture logs;
    runtime::Runtime rt(1);
    LoopbackPair pair;
    // A 60-byte slot keeps the whole 56-byte header and 4 of the heartbeat's 8 bytes. The header
    // therefore decodes and the missing term makes the RPC fail, as the last two checks tell
    // apart.
    UdpRecvBuffer batch(UdpSocket(pair.receiver, AF_INET), 4, 60);
    pair.send(rpc_datagram(test::node(3), test::heartbeat(1)));  // 64 bytes
    // Queued behind the long datagram, so once the Hello has arrived the cut one has been handled
    // too and its log lines can be checked.
    pair.send({0, 0, 0, 0});
    const auto got = receive(rt, batch, 0, 1);
    EXPECT_TRUE(got.rpcs.empty());
    EXPECT_TRUE(logs.contains("udp datagram of 64 bytes cut to the slot size of 60 bytes"));
    EXPECT_EQ(logs.count_containing("udp deserialization error: error while header deserialization"), 0u);
    EXPECT_EQ(logs.count_containing("udp deserialization error: error while rpc deserialization"), 1u);
}

TEST(RecvBatch, APassSortsBySenderThenMessageThenCommitIndex) {
    runtime::Runtime rt(1);
    LoopbackPair pair;
    UdpRecvBuffer batch(UdpSocket(pair.receiver, AF_INET), 8, 1024);
    // Sent in an order that differs from the expected one at each level: node 9 before node 2,
    // index 6 before 5, commit index 12 before 11.
    pair.send(rpc_datagram(test::node(9), test::heartbeat(1)));
    pair.send(rpc_datagram(test::node(2), test::append_entry(3, 6)));
    pair.send(rpc_datagram(test::node(2), test::append_entry(3, 5)));
    pair.send(rpc_datagram(test::node(2, 12), test::heartbeat(3)));
    pair.send(rpc_datagram(test::node(2, 11), test::heartbeat(3)));
    // Read in one pass: all five are queued before the first read.
    std::this_thread::sleep_for(50ms);
    auto pass = rt.block_on(batch.read_pass());
    ASSERT_TRUE(pass);
    ASSERT_EQ(pass->rpcs.size(), 5u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    for (const auto& message : pass->rpcs) {
        const auto* entry = message.rpc.get_if<state::Rpc::AppendEntry>();
        // The second number is whatever separates messages of the same sender and kind: the
        // previous log index for an AppendEntry, the header's commit index for a heartbeat.
        order.emplace_back(message.header.id.value,
                           entry != nullptr ? entry->entry.prev_log_index.value : message.header.commit_index.value);
    }
    // AppendEntry (index 0) before Heartbeat (index 2); equal heartbeats by ci.
    EXPECT_EQ(order, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 5}, {2, 6}, {2, 11}, {2, 12}, {9, 10}}));
}

TEST(RecvBatch, AWakeUpWithoutDatagramsStillDeliversAnEmptyMessage) {
    runtime::Runtime rt(1);
    LoopbackPair pair;
    UdpRecvBuffer batch(UdpSocket(pair.receiver, AF_INET), 8, 1024);
    auto pass = rt.block_on(batch.read_pass());  // ready at first: the call finds nothing
    // Finding no datagram is a success with an empty message and not an error.
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->empty());
}

TEST(Receiver, TheTickerAndTheReceiveTaskEndOnceTheNodeDropsItsEnd) {
    LoopbackPair pair;
    runtime::Runtime rt(2);
    auto ended = rt.block_on([&]() -> awaitable<bool> {
        auto [tx, rx] = runtime::mpsc::bounded<ReceivedDatagrams>(4);
        auto ticker = runtime::spawn(udp_receiver_tick(5ms, tx));
        auto receiver = runtime::spawn(udp_receiver_task(UdpRecvBuffer(UdpSocket(pair.receiver, AF_INET), 4, 256), tx));
        { auto dropped = std::move(tx); }
        // No datagram was sent, so whichever task speaks first must deliver an empty message.
        auto first = co_await rx.recv();
        if (!first || !first->empty()) {
            co_return false;
        }
        { auto gone = std::move(rx); }
        // With the receiving end gone, each task has to notice the closed channel by itself. The
        // time limits turn a task that hangs into a failed test.
        auto ticker_end = co_await runtime::timeout(2s, ticker.join());
        // No datagram comes: the receive task must end all the same.
        auto receiver_end = co_await runtime::timeout(2s, receiver.join());
        co_return ticker_end&& receiver_end;
    });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
}

TEST(Receiver, ATickPeriodUnderAMillisecondIsRaisedWithAWarning) {
    logging::LogCapture logs;
    runtime::Runtime rt(1);
    auto ticks = rt.block_on([&]() -> awaitable<std::size_t> {
        // The channel has room for far more ticks than the limit checked below, so a spinning
        // ticker would show up in the count and not be hidden by a full channel.
        auto [tx, rx] = runtime::mpsc::bounded<ReceivedDatagrams>(1000);
        runtime::spawn(udp_receiver_tick(0ms, std::move(tx)));
        co_await runtime::sleep(50ms);
        std::size_t count = 0;
        // Takes what is already there without waiting for another tick.
        while (rx.try_recv()) {
            ++count;
        }
        co_return count;
    });
    ASSERT_TRUE(ticks);
    EXPECT_TRUE(logs.contains("[WARN] [kolda::udp::receiver] tick period of 0 ms raised to 1 ms"));
    // A zero period would spin: thousands of ticks in 50 ms.
    EXPECT_LE(*ticks, 60u);
    // Guards against passing the upper limit merely because the ticker never ran.
    EXPECT_GE(*ticks, 1u);
}

// Bytes waiting in the kernel for `fd` (the next datagram's size).
int kernel_queued(int fd) {
    // Stays 0 if the ioctl fails, which makes the caller's check fail instead of reading an unset
    // value.
    int bytes = 0;
    ::ioctl(fd, FIONREAD, &bytes);
    return bytes;
}

TEST(Receiver, AFullChannelLeavesTheDatagramsInTheKernelUntilTheNodeTakesOne) {
    LoopbackPair pair;
    const int fd = pair.receiver;
    runtime::Runtime rt(2);
    auto seen = rt.block_on([&]() -> awaitable<std::vector<std::uint32_t>> {
        // Room for a single batch, so the receive task is soon stuck on its send and stops reading
        // the socket.
        auto [tx, rx] = runtime::mpsc::bounded<ReceivedDatagrams>(1);
        runtime::spawn(udp_receiver_task(UdpRecvBuffer(UdpSocket(pair.receiver, AF_INET), 8, 256), std::move(tx)));
        std::vector<std::uint32_t> terms;
        // The first batch fills the channel, the second waits in the task's hands.
        for (std::uint32_t term : {1u, 2u}) {
            pair.send(rpc_datagram(test::node(3), test::heartbeat(term)));
            // The pause lets the task take one datagram before the next arrives. Sent back to
            // back, both could land in one batch, which has 8 slots.
            co_await runtime::sleep(50ms);
        }
        pair.send(rpc_datagram(test::node(3), test::heartbeat(3)));
        pair.send(rpc_datagram(test::node(3), test::heartbeat(4)));
        co_await runtime::sleep(50ms);
        // Nothing reads them while the channel is full.
        EXPECT_GT(kernel_queued(fd), 0);
        const auto deadline = runtime::Clock::now() + 5s;
        // Counts terms and not batches, because a batch may be empty or carry several datagrams.
        // One deadline covers all rounds, so the loop cannot run on if a datagram is lost.
        while (terms.size() < 4 && runtime::Clock::now() < deadline) {
            auto got = co_await runtime::timeout_at(deadline, rx.recv());
            if (!got || !*got) break;
            for (const auto& message : (*got)->rpcs) terms.push_back(message.rpc.term().value);
        }
        co_return terms;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

TEST(Receiver, TheTickerSkipsTicksWhileTheChannelIsFull) {
    runtime::Runtime rt(1);
    auto ticks = rt.block_on([&]() -> awaitable<std::size_t> {
        // Two places against some fifty tick times: the ticks that find no room must be dropped,
        // not saved up.
        auto [tx, rx] = runtime::mpsc::bounded<ReceivedDatagrams>(2);
        runtime::spawn(udp_receiver_tick(1ms, std::move(tx)));
        co_await runtime::sleep(50ms);
        std::size_t count = 0;
        // The loop has no co_await, so the ticker gets no turn on this thread during the drain and
        // the count stays at the channel's capacity, 2.
        while (rx.try_recv()) {
            ++count;
        }
        // Once there is room again, the next tick comes.
        auto next = co_await runtime::timeout(2s, rx.recv());
        co_return next&&* next ? count + 1 : count;
    });
    ASSERT_TRUE(ticks);
    // Two ticks from the full channel and one that came after the drain. A ticker that had ended
    // on the full channel would leave 2.
    EXPECT_EQ(*ticks, 3u);
}

}  // namespace
}  // namespace kolda::udp
