#include "metrics_collector/metrics.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "logging/logger.hpp"

namespace {

using namespace metrics_collector;

class MetricsWithoutProducer : public ::testing::Test {
protected:
    logging::LogCapture log_{logging::Level::Debug};
    const std::shared_ptr<logging::MemorySink>& sink = log_.sink();
};

TEST_F(MetricsWithoutProducer, RegistrationGivesTheNamesIdEveryTime) {
    EXPECT_EQ(register_metric("async-fixed-arena.queue"), MetricId{0x20c46e38b2a99775ULL});
    EXPECT_EQ(register_metric("async-fixed-arena.queue"), MetricId{0x20c46e38b2a99775ULL});
    const std::string line =
        "[DEBUG] [metrics_collector::helper] Not registering metric Meta { name: \"async-fixed-arena.queue\", "
        "id: MetricId(2361133294443665269) } due to inactive sender\n";
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{line, line}));
}

TEST_F(MetricsWithoutProducer, SamplesAreDroppedSilently) {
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

    const std::uint64_t before = sender_generation();
    bump_sender_generation();
    bump_sender_generation();
    EXPECT_EQ(sender_generation(), before + 2);
}

}  // namespace
