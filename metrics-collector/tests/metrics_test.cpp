#include "metrics_collector/metrics.hpp"
#include "metrics_collector/sender_backoff.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"
#include "testkit/require.hpp"
#include "testkit/stand_in_collector.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace metrics_collector;
using namespace std::chrono_literals;
using testkit::StandInCollector;

// These two run before any test below sets a collector address (which is
// never cleared); ctest runs each test in a process of its own anyway.
class MetricsWithoutCollector : public ::testing::Test {
protected:
    // Debug level is needed because the "Not registering" lines are logged at that level. The sink
    // reference below binds to a part of log_, so log_ has to stay declared first.
    logging::LogCapture log_{logging::Level::Debug};
    const std::shared_ptr<logging::MemorySink>& sink = log_.sink();
};

TEST_F(MetricsWithoutCollector, RegistrationGivesTheNamesIdEveryTime) {
    ASSERT_FALSE(collector_config().has_value());
    EXPECT_EQ(register_metric("async-fixed-arena.queue"), MetricId{0x20c46e38b2a99775ULL});
    EXPECT_EQ(register_metric("async-fixed-arena.queue"), MetricId{0x20c46e38b2a99775ULL});
    // The decimal number is the id 0x20c46e38b2a99775 checked above, as the debug form of an id
    // prints it in decimal.
    const std::string line =
        "[DEBUG] [metrics_collector::helper] Not registering metric Meta { name: \"async-fixed-arena.queue\", "
        "id: MetricId(2361133294443665269) } due to inactive sender\n";
    // Two equal lines: the second registration of a name is neither refused nor shortened, it runs
    // and logs the same way.
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{line, line}));
}

TEST_F(MetricsWithoutCollector, SamplesAreDroppedSilently) {
    ASSERT_FALSE(collector_config().has_value());
    const MetricId id = register_metric("tyrn.queue");
    metric_set(id, 7);
    metric_add(id, 3);
    metric_increment(id);
    metric_record_duration(id, 1'000'000);
    EXPECT_EQ(sink->lines().size(), 1U);  // the registration only
}

TEST(CollectorConfig, KeepsTheLastAddressAndCountsGenerations) {
    const auto first = parse_domain_socket_address("/run/first.sock");
    const auto second = parse_domain_socket_address("@second");
    set_collector_config(*first);
    set_collector_config(*second);
    ASSERT_TRUE(collector_config().has_value());
    EXPECT_EQ(collector_config()->to_string(), "@second");

    // The count is compared with a reading taken first, so the test holds wherever the
    // process-wide counter stood before.
    const std::uint64_t before = sender_generation();
    bump_sender_generation();
    bump_sender_generation();
    EXPECT_EQ(sender_generation(), before + 2);
}

// Each test writes from a thread of its own, so that it starts without a
// connection and with a fresh back-off, as a new worker thread would.
void on_fresh_thread(const std::function<void()>& body) {
    // An exception that left the thread's function would end the whole process, so it is carried
    // over and rethrown on the calling thread. A failed ASSERT inside body only leaves body: the
    // test goes on after on_fresh_thread returns.
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // After the join, failure can be read without a lock, and the thread's own thread-local
    // objects have been destroyed.
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Ids depend on the name alone, so a thread can write to a metric that another thread registered
// without being handed its MetricId.
std::uint64_t id_of(std::string_view name) { return metric_id_hash(name); }

// The collector is a local of each test body, so it is destroyed before the fixture and its
// directory, which holds the socket.
class MetricsProducer : public ::testing::Test {
protected:
    void use_collector_at(const std::string& address) {
        // The address goes in before the bump: a thread that notices the new generation must
        // already find the new address, or it would reconnect to the old one.
        set_collector_config(testkit::require(parse_domain_socket_address(address)));
        bump_sender_generation();
    }
    std::string path(std::string_view name) const { return (dir_ / std::string(name)).string(); }

    logging::LogCapture log_{logging::Level::Debug};
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("metrics-producer"));
};

// Four registration calls give four announcements, the repeated "tyrn.queue" included, and four
// writes give four samples. The wait for "closed" also shows that the thread's end closed its
// connection.
TEST_F(MetricsProducer, AnnouncesEachRegistrationAndWritesSamplesOfEachKind) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path()));
    use_collector_at(collector.address());
    on_fresh_thread([] {
        const MetricId queue = register_metric("tyrn.queue");
        EXPECT_EQ(register_metric("tyrn.queue"), queue);
        const MetricId failed = register_metric("tyrn.obtain_backend_failed");
        const MetricId obtain = register_metric("tyrn.obtain_backend");
        metric_set(queue, 7);
        metric_increment(failed);
        metric_add(failed, 2);
        metric_record_duration(obtain, 1'500'000);
    });
    // Names come over the socket, samples through the ring: wait for both.
    ASSERT_TRUE(collector.wait_for(
        [](auto& c) { return c.samples().size() == 4 && c.metas().size() == 4 && c.count("closed") == 1; }));
    const auto metas = collector.metas();
    ASSERT_EQ(metas.size(), 4U);
    EXPECT_EQ(metas[0].name, "tyrn.queue");
    EXPECT_EQ(metas[1].name, "tyrn.queue");
    EXPECT_EQ(metas[0].id, id_of("tyrn.queue"));
    const auto samples = collector.samples();
    // A set arrives as kind 1, an increment and an add both as kind 0, a duration as kind 4. The
    // order is that of the calls, since one thread wrote them all.
    EXPECT_EQ((std::vector<std::uint64_t>{samples[0].kind, samples[1].kind, samples[2].kind, samples[3].kind}),
              (std::vector<std::uint64_t>{1, 0, 0, 4}));
    // The increment arrives as an add of 1, the call metric_add(failed, 2) as 2, and the duration
    // with the number passed in, unscaled.
    EXPECT_EQ((std::vector<std::uint64_t>{samples[0].value, samples[1].value, samples[2].value, samples[3].value}),
              (std::vector<std::uint64_t>{7, 1, 2, 1'500'000}));
    EXPECT_EQ(samples[3].id, id_of("tyrn.obtain_backend"));
    EXPECT_EQ(log_.count_containing(
                  "[DEBUG] [metrics_collector::helper] Registered metric Meta { name: \"tyrn.queue\", id: MetricId("),
              2U);
    EXPECT_EQ(collector.count("connection"), 1U);  // one connection for the whole thread
}

// Five samples do not fill a batch of 100, so they become visible only if the end of the thread
// publishes the unfinished batch.
TEST_F(MetricsProducer, AThreadThatEndsPublishesWhatIsPending) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path(), {"--batch", "100"}));
    use_collector_at(collector.address());
    on_fresh_thread([] {
        const MetricId id = register_metric("tyrn.queue");
        for (std::uint64_t i = 1; i <= 5; ++i) {
            metric_set(id, i);
        }
    });
    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") == 1; }));
    EXPECT_EQ(collector.samples().size(), 5U);
}

// With length 4 the ring takes three samples. Values 1, 2 and 3 stay and the 99,997 later ones are
// dropped, so a full ring keeps the oldest samples and does not overwrite them.
TEST_F(MetricsProducer, AFullRingDropsSamplesAndSetsTheOverflowFlagWithoutBlocking) {
    auto collector = testkit::require(
        StandInCollector::start(path("c.sock"), dir_.path(), {"--length", "4", "--stop-reading"}));
    use_collector_at(collector.address());
    on_fresh_thread([] {
        const MetricId id = register_metric("tyrn.queue");
        for (std::uint64_t i = 1; i <= 100'000; ++i) {
            metric_set(id, i);
        }
    });
    collector.stop();  // shows what the ring holds, though it stopped reading
    const auto samples = collector.samples();
    ASSERT_EQ(samples.size(), 3U);
    EXPECT_EQ(samples[2].value, 3U);
    // Many samples were dropped, yet the overflow is reported once: it is a flag, not a count of
    // losses.
    EXPECT_EQ(collector.count("overflow"), 1U);
}

TEST_F(MetricsProducer, BumpedGenerationMovesEveryThreadToTheCurrentAddress) {
    auto first = testkit::require(StandInCollector::start(path("first.sock"), dir_.path()));
    auto second = testkit::require(StandInCollector::start(path("second.sock"), dir_.path()));
    use_collector_at(first.address());
    on_fresh_thread([&] {
        const MetricId id = register_metric("tyrn.queue");
        metric_set(id, 1);
        set_collector_config(testkit::require(parse_domain_socket_address(second.address())));
        metric_set(id, 2);  // the connection stays until the generation moves
        // Sample 2 must be seen at the first collector before the bump, otherwise the test could
        // not tell a late move from an early one.
        ASSERT_TRUE(first.wait_for([](auto& c) { return c.samples().size() == 2; }));
        bump_sender_generation();
        // The bump alone does nothing to the connection of this thread; the next write notices it,
        // reconnects and then delivers its own sample to the new collector.
        metric_set(id, 3);
        ASSERT_TRUE(second.wait_for([](auto& c) { return c.samples().size() == 1; }));
        // The thread is still running here, so the old connection was closed by the move itself
        // and not by the end of the thread.
        EXPECT_TRUE(first.wait_for([](auto& c) { return c.count("closed") == 1; }));
        EXPECT_EQ(second.samples()[0].value, 3U);
    });
    // The new address's collector heard the name registered before, ahead of the sample.
    const auto metas = second.metas();
    // The name was registered once, while the first collector was connected. Its arrival here
    // means that registered names are kept and announced again on a new connection.
    ASSERT_EQ(metas.size(), 1U);
    EXPECT_EQ(metas[0].name, "tyrn.queue");
    // A line that is not found gives the end iterator, so a missing announcement fails the
    // comparison. The sample is known to be there from the wait above. The 1 is the connection's
    // number, counted for each collector separately.
    EXPECT_LT(std::ranges::find(second.lines(), "meta 1 " + std::to_string(id_of("tyrn.queue")) + " tyrn.queue"),
              std::ranges::find_if(second.lines(), [](const std::string& l) { return l.starts_with("sample"); }));
}

TEST_F(MetricsProducer, EveryWritingThreadAnnouncesEveryRegisteredNameBeforeItsSamples) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path()));
    use_collector_at(collector.address());
    // Registered on one thread (its connection ends with it) ...
    on_fresh_thread([] {
        register_metric("tyrn.queue");
        register_metric("host_5432.in_use");
    });
    // ... written on others: one that connects later, and one already
    // connected when a further name is registered elsewhere.
    on_fresh_thread([&] {
        // This thread has registered nothing, so its first write opens the connection, and the two
        // names known so far have to be announced on it before the sample.
        metric_set(MetricId{id_of("tyrn.queue")}, 4);
        // The inner thread is joined before the next line, so the third name is surely registered
        // when the duration is written. This thread is connected already and has to catch up on
        // that one name.
        on_fresh_thread([] { register_metric("tyrn.obtain_backend"); });
        metric_record_duration(MetricId{id_of("tyrn.obtain_backend")}, 10);
    });
    // Three threads connected: the registering one, the writer and the inner one. Waiting for all
    // three to close means that no announcement is still on its way when the names are compared.
    ASSERT_TRUE(collector.wait_for([](auto& c) { return c.count("closed") == 3 && c.samples().size() == 2; }));
    std::map<unsigned, std::vector<std::string>> names_by_connection;
    for (const auto& meta : collector.metas()) {
        names_by_connection[meta.connection].push_back(meta.name);
    }
    EXPECT_EQ(names_by_connection[1], (std::vector<std::string>{"tyrn.queue", "host_5432.in_use"}));
    // Both samples come from the writer, so its connection number is read from a sample and not
    // assumed from the order in which the threads connected.
    const unsigned writer = collector.samples()[0].connection;
    EXPECT_EQ(names_by_connection[writer],
              (std::vector<std::string>{"tyrn.queue", "host_5432.in_use", "tyrn.obtain_backend"}));
    // Each name came before the first sample that uses it.
    const auto& lines = collector.lines();
    // Gives the index of the first line with the prefix, or the number of lines if there is none,
    // so a missing announcement can't pass as an early one.
    const auto position = [&](const std::string& prefix) {
        return std::ranges::find_if(lines, [&](const std::string& l) { return l.starts_with(prefix); }) - lines.begin();
    };
    // The space after the number keeps connection 2 from matching lines of connection 21.
    const std::string on_writer = " " + std::to_string(writer) + " ";
    EXPECT_LT(position("meta" + on_writer + std::to_string(id_of("tyrn.queue"))),
              position("sample" + on_writer + std::to_string(id_of("tyrn.queue"))));
    EXPECT_LT(position("meta" + on_writer + std::to_string(id_of("tyrn.obtain_backend"))),
              position("sample" + on_writer + std::to_string(id_of("tyrn.obtain_backend"))));
}

TEST_F(MetricsProducer, RegisteringAgainNeverWaitsForACollectorThatStoppedReading) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path(), {"--stop-reading"}));
    use_collector_at(collector.address());
    on_fresh_thread([&] {
        // As every relay registers its names: far more than the socket holds.
        // A send that waited would have run into the bound and failed.
        for (int i = 0; i < 5'000; ++i) {
            register_metric("tyrn.obtain_backend");
        }
        EXPECT_FALSE(log_.contains("Unable to send metric metadata"));
        // A repeated announcement that does not fit the socket is skipped and logged this way; it
        // is not an error and does not cost the connection.
        EXPECT_TRUE(log_.contains("Not registering metric Meta { name: \"tyrn.obtain_backend\""));
        // Samples travel through the ring, so this one gets through although the socket is full.
        metric_increment(MetricId{id_of("tyrn.obtain_backend")});  // the same connection goes on
    });
    collector.stop();
    EXPECT_EQ(collector.count("connection"), 1U);
    EXPECT_EQ(collector.samples().size(), 1U);
}

// Covers a whole outage: the failed announcement, attempt 1 on the next write, a quiet back-off,
// then attempt 2 against a new collector at the same address. Sample 1 reaches the old collector,
// samples 2 and 3 are lost, and sample 4 reaches the new one together with all three names.
TEST_F(MetricsProducer, CollectorGoneAndBackBacksOffThenAnnouncesTheHeldNames) {
    const std::string address = path("c.sock");
    auto collector = testkit::require(StandInCollector::start(address, dir_.path()));
    use_collector_at(address);
    on_fresh_thread([&] {
        const MetricId queue = register_metric("tyrn.queue");
        metric_set(queue, 1);
        ASSERT_TRUE(collector.wait_for([](auto& c) { return c.samples().size() == 1; }));
        collector.stop();

        // The announcement finds the collector gone: the name is held, and the
        // next write reopens at once, as attempt 1.
        register_metric("tyrn.obtain_backend");
        EXPECT_TRUE(
            log_.contains("[WARN] [metrics_collector::helper] Unable to send metric metadata Meta { name: "
                          "\"tyrn.obtain_backend\", id: MetricId("));
        EXPECT_TRUE(
            log_.contains("Unable to send user-defined message\nCaused by:\n  -> Unable to send a header "
                          "(size 35) of an item Meta { name: \"tyrn.obtain_backend\""));
        // This write finds no connection, makes attempt 1 and drops its sample when the attempt
        // fails.
        metric_set(queue, 2);
        EXPECT_EQ(
            log_.count_containing("[WARN] [metrics_collector::helper] Failed to open a metrics sender (attempt 1): "
                                  "Domain socket initialization error"),
            1U);
        // Within the back-off delay nothing is tried; names are held.
        register_metric("tyrn.obtain_backend_failed");
        metric_set(queue, 3);
        // The count is still 1, so neither the registration nor the write made an attempt during
        // the delay.
        EXPECT_EQ(log_.count_containing("Failed to open a metrics sender"), 1U);
        EXPECT_TRUE(log_.contains("Not registering metric Meta { name: \"tyrn.obtain_backend_failed\""));

        collector = testkit::require(StandInCollector::start(address, dir_.path()));
        // The delay after attempt 1 is one step; the extra 100 ms put the next write clearly past
        // it.
        std::this_thread::sleep_for(SenderBackoff::step + 100ms);
        metric_set(queue, 4);
        EXPECT_TRUE(log_.contains("[INFO] [metrics_collector::helper] Connection established after attempt #2\n"));
        // Names are held during an outage, samples are not: three names arrive but just one
        // sample, with value 4.
        ASSERT_TRUE(collector.wait_for([](auto& c) { return c.samples().size() == 1 && c.metas().size() == 3; }));
        EXPECT_EQ(collector.samples()[0].value, 4U);
        EXPECT_TRUE(collector.meta_named("tyrn.queue").has_value());
        EXPECT_TRUE(collector.meta_named("tyrn.obtain_backend").has_value());
        EXPECT_TRUE(collector.meta_named("tyrn.obtain_backend_failed").has_value());
    });
}

TEST_F(MetricsProducer, ACollectorThatRefusesTheVersionIsLoggedWithTheAttempt) {
    auto collector = testkit::require(
        StandInCollector::start(path("c.sock"), dir_.path(), {"--reply", "wrong-version"}));
    use_collector_at(collector.address());
    on_fresh_thread([] { metric_set(register_metric("tyrn.queue"), 1); });
    // Checking the first captured line, at Debug level, also shows that nothing was logged ahead
    // of the refusal.
    EXPECT_EQ(log_.lines().front(),
              "[WARN] [metrics_collector::helper] Failed to open a metrics sender (attempt 1): Protocol mismatch: "
              "server version is 3, ours is 2\n");
}

TEST_F(MetricsProducer, ASilentCollectorHoldsAThreadNoLongerThanTheBound) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path(), {"--reply", "silent"}));
    use_collector_at(collector.address());
    on_fresh_thread([&] {
        const auto started = std::chrono::steady_clock::now();
        // The registration opens the connection and waits for the reply that never comes, so the
        // bound is spent here. The extra second below allows for a slow machine.
        const MetricId id = register_metric("tyrn.queue");
        metric_set(id, 1);  // within the back-off: no second attempt
        EXPECT_LT(std::chrono::steady_clock::now() - started, collector_io_bound + 1s);
    });
    EXPECT_TRUE(
        log_.contains("Failed to open a metrics sender (attempt 1): Unable to receive a reply from the server"));
}

// Unlike a repeated name, which is skipped when the socket is full, a new name is waited for up to
// the bound and then reported as unsent.
TEST_F(MetricsProducer, ACollectorThatStopsReadingHoldsARegistrationNoLongerThanTheBound) {
    auto collector = testkit::require(StandInCollector::start(path("c.sock"), dir_.path(), {"--stop-reading"}));
    use_collector_at(collector.address());
    on_fresh_thread([&] {
        // Long names fill the socket's buffer after a few thousand announcements.
        std::chrono::steady_clock::duration longest{};
        for (int i = 0; i < 4000 && !log_.contains("Unable to send metric metadata"); ++i) {
            const auto started = std::chrono::steady_clock::now();
            // Pads the number with zeros to 1000 characters, so each name is new and takes the
            // waiting path; a repeated name would never fill the socket to the point of failure.
            register_metric(fmt::format("{:0>1000}", i));
            // The bound holds for each call, not for the loop, so the slowest single registration
            // is what counts.
            longest = std::max(longest, std::chrono::steady_clock::now() - started);
        }
        EXPECT_TRUE(log_.contains("Unable to send metric metadata"));
        EXPECT_LT(longest, collector_io_bound + 1s);
    });
}

}  // namespace
