/*
 * Drives the producer side of the ring against real shared-memory objects and plays the collector
 * by reading and writing the header directly. The tests follow the write index as the collector
 * would see it: per batch, when the ring is full, after a move and on destruction. A parameter
 * table covers the ways in which opening can fail. Offsets and sizes are often written as plain
 * numbers, so a changed layout shows up as a failure.
 */
#include "mc_ring_buffer/shared_queue.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "testkit/require.hpp"
#include "testkit/shared_memory.hpp"

namespace {

using mc_ring_buffer::QueueOpenError;
using mc_ring_buffer::SharedQueue;

constexpr std::uint64_t write_index_at = mc_ring_buffer::write_index_offset;
constexpr std::uint64_t read_index_at = mc_ring_buffer::read_index_offset;

// Written out instead of calling queue_size, which keeps the expected sizes independent of the
// tested code; 4 slots make 160 bytes.
std::uint64_t ring_size(std::uint64_t length) { return 64 + 24 * length; }

struct Slot {
    std::uint64_t id;
    std::uint64_t kind;
    std::uint64_t value;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// Reads the three words of one slot; index 2 covers bytes 112, 120 and 128.
Slot slot_at(const testkit::SharedMemoryObject& ring, std::uint64_t index) {
    const std::uint64_t at = 64 + 24 * index;
    return {ring.load_u64(at), ring.load_u64(at + 8), ring.load_u64(at + 16)};
}

// With one slot the next index is 0 again, equal to the read index, so the ring counts as full
// from the start.
TEST(SharedQueue, LengthOneNeverAcceptsASample) {
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(1)));
    auto queue = testkit::require(SharedQueue::open(ring.name(), 1, 1));
    EXPECT_FALSE(queue.push(1, 1, 10));
    EXPECT_FALSE(queue.push(2, 1, 20));
    EXPECT_EQ(ring.load_u8(16), 1);
    EXPECT_EQ(ring.load_u64(write_index_at), 0U);
}

TEST(SharedQueue, FullRingDropsTheSampleAndSetsTheOverflowFlag) {
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(4)));
    // A batch size of 1 publishes after every accepted sample, so the header always shows the
    // queue's own write index.
    auto queue = testkit::require(SharedQueue::open(ring.name(), 4, 1));
    EXPECT_TRUE(queue.push(1, 0, 11));
    EXPECT_TRUE(queue.push(2, 1, 22));
    EXPECT_TRUE(queue.push(3, 4, 33));
    EXPECT_EQ(ring.load_u8(16), 0);
    // Three samples fill a ring of four: the next index would wrap to 0, where the collector still
    // stands.
    EXPECT_FALSE(queue.push(4, 0, 44));
    EXPECT_EQ(ring.load_u8(16), 1);
    EXPECT_EQ(ring.load_u64(write_index_at), 3U);
    EXPECT_EQ(slot_at(ring, 0), (Slot{1, 0, 11}));
    EXPECT_EQ(slot_at(ring, 1), (Slot{2, 1, 22}));
    EXPECT_EQ(slot_at(ring, 2), (Slot{3, 4, 33}));

    // Once the collector has read two slots, two more fit, wrapping around.
    ring.store_u64(read_index_at, 2);
    // Goes into slot 3 and moves the write index to 0. The next push takes slot 0 and moves it to
    // 1; the one after would reach 2, the read index, and is refused.
    EXPECT_TRUE(queue.push(5, 0, 55));
    EXPECT_TRUE(queue.push(6, 0, 66));
    EXPECT_FALSE(queue.push(7, 0, 77));
    EXPECT_EQ(slot_at(ring, 3), (Slot{5, 0, 55}));
    // The first sample is overwritten here, which is allowed because the collector has moved past
    // slot 0.
    EXPECT_EQ(slot_at(ring, 0), (Slot{6, 0, 66}));
    EXPECT_EQ(ring.load_u64(write_index_at), 1U);
}

TEST(SharedQueue, PublishesEveryBatchAndWhatIsPendingOnDrop) {
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(16)));
    {
        auto queue = testkit::require(SharedQueue::open(ring.name(), 16, 3));
        std::vector<std::uint64_t> published;
        for (std::uint64_t i = 0; i < 7; ++i) {
            queue.push(i, 1, i);
            // Read after each push, so the list shows exactly which pushes publish.
            published.push_back(ring.load_u64(write_index_at));
        }
        // Only the third and sixth push complete a batch of 3; the seventh waits as the single
        // pending sample.
        EXPECT_EQ(published, (std::vector<std::uint64_t>{0, 0, 3, 3, 3, 6, 6}));
        EXPECT_EQ(queue.pending(), 1U);
    }
    // The destructor published the seventh sample, although its batch was not complete.
    EXPECT_EQ(ring.load_u64(write_index_at), 7U);
}

TEST(SharedQueue, BatchAsLongAsTheRingShowsNothingUntilDropped) {
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(4)));
    {
        // A ring of 4 accepts 3 samples, one short of the batch, so no push can trigger publishing
        // while the collector's read index stays at 0.
        auto queue = testkit::require(SharedQueue::open(ring.name(), 4, 4));
        for (std::uint64_t i = 0; i < 5; ++i) {
            queue.push(i, 1, i);
        }
        EXPECT_EQ(ring.load_u64(write_index_at), 0U);
        // The fourth and fifth push were dropped, and the flag is set even though nothing has been
        // published yet.
        EXPECT_EQ(ring.load_u8(16), 1);
    }
    EXPECT_EQ(ring.load_u64(write_index_at), 3U);
}

TEST(SharedQueue, MovedQueuePublishesOnce) {
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(8)));
    std::optional<SharedQueue> kept;
    {
        auto queue = testkit::require(SharedQueue::open(ring.name(), 8, 100));
        // The batch size of 100 leaves this sample pending when the queue is moved.
        queue.push(1, 1, 1);
        kept.emplace(std::move(queue));
    }
    // The moved-from queue has been destroyed by now. Had it still owned the ring, its destructor
    // would have published index 1 and unmapped the memory that `kept` uses.
    EXPECT_EQ(ring.load_u64(write_index_at), 0U);
    kept->push(2, 1, 2);
    kept.reset();
    // Both samples appear, so the pending one and the write index travelled with the move.
    EXPECT_EQ(ring.load_u64(write_index_at), 2U);
}

// One row of the failure table. An empty `name` stands for the ring the test creates itself, and
// `chain` may contain "{name}" where the name actually used belongs.
struct OpenFailure {
    std::string label;
    std::string name;
    std::uint64_t length;
    QueueOpenError::Kind kind;
    std::string chain;
};

// Makes GoogleTest print the short label instead of the raw bytes of the row.
void PrintTo(const OpenFailure& c, std::ostream* out) { *out << c.label; }

class SharedQueueOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SharedQueueOpenFailure, IsAnErrorValue) {
    const OpenFailure& c = GetParam();
    // Three slots make 136 bytes, so a row asking for 4 slots, or 160 bytes, finds the object too
    // small.
    auto ring = testkit::require(testkit::SharedMemoryObject::create(ring_size(3)));
    const std::string name = c.name.empty() ? ring.name() : c.name;
    auto queue = SharedQueue::open(name, c.length, 1);
    ASSERT_FALSE(queue.has_value());
    EXPECT_EQ(queue.error().kind(), c.kind);
    std::string chain = c.chain;
    // Replaces the 6 characters of "{name}"; a chain without it is compared as written.
    if (const auto at = chain.find("{name}"); at != std::string::npos) {
        chain.replace(at, 6, name);
    }
    EXPECT_EQ(errors::chain_text(queue.error()), chain);
}

// The explicit length of 7 keeps the NUL inside the string, which a plain literal would cut off.
// The long name has 1 + 4095 = 4096 bytes, the shortest that is refused. The two size rows use the
// ring that exists, because the size is computed only after the object has been opened: the first
// would overflow the multiplication, the second is the smallest length whose slots reach 2^63 -
// 64.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedQueueOpenFailure,
    ::testing::Values(
        OpenFailure{"Missing", "/tyrn-test-no-such-ring", 3, QueueOpenError::Kind::SharedMemoryOpen,
                    "Unable to open a shared memory object at /tyrn-test-no-such-ring\nCaused by:\n"
                    "  -> ENOENT: No such file or directory"},
        OpenFailure{"ZeroByte", std::string("/tyrn\0x", 7), 3, QueueOpenError::Kind::SharedMemoryOpen,
                    std::string("Unable to open a shared memory object at /tyrn") + std::string(1, '\0') +
                        "x\nCaused by:\n  -> file name contained an unexpected NUL byte or is too long"},
        OpenFailure{"NameOf4096Bytes", "/" + std::string(4095, 'n'), 3, QueueOpenError::Kind::SharedMemoryOpen,
                    "Unable to open a shared memory object at /" + std::string(4095, 'n') +
                        "\nCaused by:\n  -> file name contained an unexpected NUL byte or is too long"},
        OpenFailure{"ObjectSmallerThanTheRing", "", 4, QueueOpenError::Kind::TooSmall,
                    "The shared memory object is 136 bytes long, the queue needs 160"},
        OpenFailure{"SizeOverflows", "", std::numeric_limits<std::uint64_t>::max() / 24 + 1,
                    QueueOpenError::Kind::BufferDoesNotFit,
                    "Unable to compute layout for the buffer\nCaused by:\n  -> invalid layout parameters"},
        OpenFailure{"SizeReachesTheLimit", "", ((std::uint64_t{1} << 63) - 64) / 24 + 1,
                    QueueOpenError::Kind::BufferDoesNotFit,
                    "Unable to compute layout for the buffer\nCaused by:\n  -> invalid layout parameters"}),
    [](const auto& info) { return info.param.label; });

TEST(QueueSize, IsTheHeaderAndTheSlots) {
    // One slot gives 64 + 24 bytes.
    EXPECT_EQ(mc_ring_buffer::queue_size(1).value(), 88U);
    EXPECT_EQ(mc_ring_buffer::queue_size(4096).value(), 64U + 24U * 4096U);
    // The largest length below the limit: 24 x length < 2^63 - 64.
    const std::uint64_t largest = ((std::uint64_t{1} << 63) - 65) / 24;
    // One slot more would be refused, so this and the limit row above mark both sides of the
    // boundary.
    EXPECT_EQ(mc_ring_buffer::queue_size(largest).value(), 24 * largest + 64);
}

}  // namespace
