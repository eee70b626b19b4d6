#pragma once
// The id of a metric: a 64-bit hash of its name.

#include <compare>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace metrics_collector {

struct MetricId {
    std::uint64_t value = 0;

    friend auto operator<=>(const MetricId&, const MetricId&) = default;
};

// The metric-id hash of a name (of the wyhash family, seed 0). The last byte
// of a name longer than 16 bytes does not enter the id; the collector side
// computes ids the same way, so this must not change.
std::uint64_t metric_id_hash(std::string_view name) noexcept;

inline MetricId metric_id_of(std::string_view name) noexcept { return MetricId{metric_id_hash(name)}; }

}  // namespace metrics_collector

// Shows MetricId(<decimal value>).
template <>
struct fmt::formatter<metrics_collector::MetricId> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            ++it;
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const metrics_collector::MetricId& id, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "MetricId({})", id.value);
    }
};
