/*
 * Turns a metric name into its 64-bit id, with no state and no allocation. A name of up to 16
 * bytes takes one branch chosen by its length; a longer one is first folded into the seed in
 * blocks of 48 and 16 bytes, and its tail is read last. Both ways end in one wide multiply and a
 * final mix that brings in the length.
 */
#include "metrics_collector/metric_id.hpp"

#include <cstring>

namespace metrics_collector {

namespace {

constexpr std::uint64_t p0 = 0xa0761d6478bd642fULL;
constexpr std::uint64_t p1 = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t p2 = 0x8ebc6af09c88c6e3ULL;
constexpr std::uint64_t p3 = 0x589965cc75374cc3ULL;

struct Halves {
    std::uint64_t low;
    std::uint64_t high;
};

Halves mum(std::uint64_t x, std::uint64_t y) {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * y;
    return {static_cast<std::uint64_t>(product), static_cast<std::uint64_t>(product >> 64)};
}

std::uint64_t mix(std::uint64_t x, std::uint64_t y) {
    const Halves h = mum(x, y);
    return h.low ^ h.high;
}

// Little-endian reads; the build targets little-endian x86-64 only.
std::uint64_t r64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t r32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::uint64_t metric_id_hash(std::string_view name) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    std::uint64_t s = 0 ^ p0;
    Halves h{};
    if (n <= 16) {
        if (n >= 9) {
            // From 9 to 15 bytes the two reads overlap, so every byte counts and none past the end
            // is touched: 10 bytes give 2 to 9 and 0 to 7.
            h = mum(s ^ r64(b + n - 8), r64(b) ^ p1);
        } else if (n >= 4) {
            h = mum(s ^ r32(b + n - 4), r32(b) ^ p1);
        } else if (n >= 1) {
            // With one byte all three picks are b[0]; with two, the last two picks are both b[1].
            const std::uint64_t w = (std::uint64_t{b[0]} << 16) | (std::uint64_t{b[n / 2]} << 8) | b[n - 1];
            h = mum(w ^ p1, s);
        } else {
            h = mum(s, p1);
        }
    } else {
        std::size_t p = 0;
        std::size_t i = n;
        if (n > 48) {
            std::uint64_t t1 = s;
            std::uint64_t t2 = s;
            while (i > 48) {
                s = mix(r64(b + p) ^ p1, r64(b + p + 8) ^ s);
                t1 = mix(r64(b + p + 16) ^ p2, r64(b + p + 24) ^ t1);
                t2 = mix(r64(b + p + 32) ^ p3, r64(b + p + 40) ^ t2);
                p += 48;
                i -= 48;
            }
            s ^= t1 ^ t2;
        }
        while (i > 16) {
            s = mix(r64(b + p) ^ p1, r64(b + p + 8) ^ s);
            p += 16;
            i -= 16;
        }
        // Here i is 1 to 16, but both reads count back from the end into bytes already mixed. n is
        // at least 17, so n - 17 cannot wrap.
        h = mum(s ^ r64(b + n - 9), r64(b + n - 17) ^ p1);
    }
    return mix(h.low ^ h.high, n ^ p1);
}

}  // namespace metrics_collector
