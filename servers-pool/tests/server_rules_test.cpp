// The pure rules of server connections: counts, back-off, spread, routing,
// resolution and the establishing error texts.
#include <gtest/gtest.h>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "servers_pool/back_off/back_off.hpp"
#include "servers_pool/cluster/cluster.hpp"
#include "servers_pool/randomness/spread.hpp"
#include "servers_pool/server/instance.hpp"
#include "servers_pool/server/resolve.hpp"

namespace servers_pool {
namespace {

using namespace std::chrono_literals;
using server::ServerEstablishError;
namespace de = db_connection::establish::error_variants;

// The target is current + wanted, raised to min and then cut to max; the result is how far current
// falls short of it. With {3, 5, 2, 6} the sum 8 is cut to 6, so 3 are started; with {0, 0, 2, 10}
// nothing is asked for, but min still brings up 2.
TEST(ConnectionCounts, StartInstanceConnections) {
    struct Case {
        std::uint64_t current, wanted, min, max, started;
    };
    // A full server ({10, 1, 0, 10}) starts nothing, and a request for UINT64_MAX is cut to max,
    // so 7 are started. The counts are unsigned: a difference that fell below zero would show up
    // as a huge number.
    const Case cases[] = {
        {3, 5, 2, 6, 3}, {0, 0, 2, 10, 2}, {10, 1, 0, 10, 0}, {0, UINT64_MAX, 0, 7, 7},
        {5, 0, 2, 6, 0}, {1, 1, 0, 1, 0},  {0, 1, 0, 1, 1},   {0, 3, 5, 4, 4},  // min above max: max wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::connections_to_start(c.current, c.wanted, c.min, c.max), c.started)
            << c.current << " + " << c.wanted << " in [" << c.min << ", " << c.max << "]";
    }
}

// The count is divided by the number of replicas and rounded down, but never below 1: 5 over 2
// gives 2, while 0 over 2 and 1 over 3 both give 1.
TEST(ConnectionCounts, ReplicaShare) {
    EXPECT_EQ(server::replica_share(5, 2), 2u);
    EXPECT_EQ(server::replica_share(0, 2), 1u);
    EXPECT_EQ(server::replica_share(1, 3), 1u);
    EXPECT_EQ(server::replica_share(9, 3), 3u);
}

// Builds the error in memory, so no connection is tried. The parsed address is dereferenced
// unchecked, so the literal has to stay valid.
ServerEstablishError refused() {
    auto address = *connection::IpSocketAddress::parse("127.0.0.1:1");
    return ServerEstablishError::Connect{
        connection::Error::Establish{errors::IoError::from_os(ECONNREFUSED), connection::ConnectionAddress(address)}};
}

// The waits before the jitter, failure after failure: the first one waits
// `min_wait`, each further one a step more, up to `max_wait`.
TEST(BackOff, BaseWaits) {
    using config_reader::Duration;
    struct Case {
        const char* name;
        std::uint64_t max_wait_at;
        Duration min_wait, max_wait;
        std::vector<std::chrono::milliseconds> waits;  // after failure 1, 2, ...
    };
    // The climb has max_wait_at - 1 equal steps. With the defaults a step is (20 s - 1 s) / 4 =
    // 4.75 s, which gives 1, 5.75, 10.5, 15.25 and 20 s. With max_wait_at at 0 or 1 there is no
    // step count to divide by, so those rows start at max_wait.
    const Case cases[] = {
        {"defaults",
         5,
         Duration::from_secs(1),
         Duration::from_secs(20),
         {1000ms, 5750ms, 10500ms, 15250ms, 20000ms, 20000ms}},
        {"max_wait_at 0: max_wait from the first", 0, Duration::from_secs(1), Duration::from_secs(20), {20s, 20s, 20s}},
        {"max_wait_at 1: no step to climb", 1, Duration::from_secs(1), Duration::from_secs(20), {20s, 20s}},
        {"max_wait_at 2: min_wait, then max_wait", 2, Duration::from_secs(1), Duration::from_secs(20), {1s, 20s, 20s}},
        {"min_wait = max_wait", 5, Duration::from_secs(7), Duration::from_secs(7), {7s, 7s, 7s, 7s, 7s, 7s}},
        {"max below min: raised to min", 5, Duration::from_secs(30), Duration::from_secs(20), {30s, 30s}},
        {"a restart after 0.3 s waits min_wait",
         3,
         Duration::from_millis(500),
         Duration::from_secs(10),
         {500ms, 5250ms, 10s}},
    };
    for (const auto& c : cases) {
        auto b = back_off::new_back_off({c.max_wait_at, c.min_wait, c.max_wait});
        std::vector<std::chrono::milliseconds> waits;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            // No decision is made here, so the failure is counted by hand, before the call: the
            // first wait belongs to attempt 1.
            ++b.attempt;
            // duration_cast drops fractions, so a wait one nanosecond short of 5750 ms would
            // become 5749 ms and fail the comparison.
            waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(back_off::base_wait(b)));
        }
        EXPECT_EQ(waits, c.waits) << c.name;
    }
}

// Durations past what nanoseconds hold (`max_wait: 1000y`) never make a wait
// negative or overflow: every decision waits, longer each time up to a cap
// that still leaves room for the jitter.
TEST(BackOff, CenturiesSaturate) {
    using config_reader::Duration;
    // A year is 365.25 days here. A thousand of them are about 3.2e19 ns, while signed 64-bit
    // nanoseconds end near 9.2e18, or 292 years.
    const Duration millennium = Duration::from_secs(1000ull * 31'557'600);
    struct Case {
        const char* name;
        std::uint64_t max_wait_at;
        Duration min_wait, max_wait;
    };
    const Case cases[] = {
        {"max_wait 1000y", 5, Duration::from_secs(1), millennium},
        {"both 1000y", 5, millennium, millennium},
        {"max_wait_at 0", 0, Duration::from_secs(1), millennium},
        {"largest duration", 3, Duration::from_secs(1), Duration{~0ull, 999'999'999}},
    };
    logging::LogCapture log(logging::Level::Warn);
    for (const auto& c : cases) {
        auto b = back_off::new_back_off({c.max_wait_at, c.min_wait, c.max_wait});
        std::chrono::nanoseconds previous{0};
        // Eight failures go past 5, the largest max_wait_at in the table, so the last rounds run
        // at the cap.
        for (int i = 0; i < 8; ++i) {
            // back_off_next counts the failure itself, so base_wait(b) below already belongs to
            // this one.
            auto decision = back_off::back_off_next(b, refused());
            ASSERT_TRUE(std::holds_alternative<back_off::Wait>(decision)) << c.name;
            const auto wait = std::get<back_off::Wait>(decision).duration;
            EXPECT_GT(wait, 0ns) << c.name << " failure " << i + 1;
            // Waits are compared without the jitter, because a random extra could make a later
            // wait the shorter one. Equal values pass, since the wait stops growing at the cap.
            EXPECT_GE(back_off::base_wait(b), previous) << c.name << " failure " << i + 1;
            previous = back_off::base_wait(b);
        }
        // The 3 s left below the maximum is the room the jitter needs.
        EXPECT_GE(previous, std::chrono::nanoseconds::max() - 3s) << c.name;
    }
}

TEST(BackOff, Decisions) {
    logging::LogCapture log(logging::Level::Warn);
    auto b = back_off::new_back_off({});
    auto decision = back_off::back_off_next(b, refused());
    ASSERT_TRUE(std::holds_alternative<back_off::Wait>(decision));
    const auto wait = std::get<back_off::Wait>(decision).duration;
    // The default first wait is 1 s; the jitter only adds to it, and by less than 3 s.
    EXPECT_GE(wait, 1000ms);
    EXPECT_LT(wait, 4000ms);
    EXPECT_EQ(log.count_containing("attempt #1, will retry in"), 1u);

    struct Case {
        ServerEstablishError error;
        int decision;  // 0 wait, 1 now, 2 give up
    };
    // The cause decides, not just the stage. Two connect failures differ only by OS code: an
    // interrupted call (EINTR) is retried at once, while the refused one above waits. A reset
    // during startup waits, but a login packet cut short, a missing password or refused TLS gives
    // up.
    const std::vector<Case> cases = {
        {ServerEstablishError::Connect{connection::Error::Establish{
             errors::IoError::from_os(EINTR), *connection::IpSocketAddress::parse("127.0.0.1:1")}},
         1},
        {ServerEstablishError::Login{de::LoginPacketLoad{protocol::LoadError::MessageID{
             errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "early eof")}}},
         2},
        {ServerEstablishError::Login{de::Startup{errors::IoError::from_os(ECONNRESET)}}, 0},
        {ServerEstablishError::Login{de::NoPassword{}}, 2},
        {ServerEstablishError::TlsRefused{}, 2},
        {ServerEstablishError::TimedOut{errors::IoError::of_kind(errors::IoError::Kind::TimedOut)}, 0},
    };
    // One back-off state runs through all rows, so its attempt count may differ from row to row;
    // the expected decisions depend on the error alone.
    for (const auto& c : cases) {
        auto next = back_off::back_off_next(b, c.error);
        // The numbers are positions in the decision variant, so reordering its alternatives
        // changes what the table means.
        EXPECT_EQ(static_cast<int>(next.index()), c.decision) << errors::chain_text(c.error);
    }
}

TEST(Spread, StaysInItsRange) {
    // The draw is random, so it takes many rounds to make a breach of [80 s, 120 s) likely to
    // show.
    for (int i = 0; i < 1000; ++i) {
        const auto scattered = randomness::spread(100s, 0.2);
        EXPECT_GE(scattered, 80s);
        EXPECT_LT(scattered, 120s);
    }
    // Here the range shrinks to a single point, and the input must come back unchanged.
    EXPECT_EQ(randomness::spread(0s, 0.2), 0s);
    EXPECT_EQ(randomness::spread(7s, 0.0), 7s);
}

TEST(Routing, RequestKindOnAFixedAddress) {
    const cluster::ClusterState fixed(cluster::FixedCluster{server::Address::tcp("db", 5432)});
    EXPECT_TRUE(cluster::is_read_only_request(fixed, pool::BackendRequestKind::read_only()));
    EXPECT_FALSE(cluster::is_read_only_request(fixed, pool::BackendRequestKind::read_write()));
    // A hash alone does not mark a query as read-only, so on a fixed address it is treated like a
    // write.
    EXPECT_FALSE(cluster::is_read_only_request(fixed, pool::BackendRequestKind::query_hash(42)));
    // With one fixed address there are no replicas to choose from, and that is reported as no
    // value, not as an empty set.
    EXPECT_FALSE(cluster::build_replica_set(fixed).has_value());
}

TEST(Resolution, FixedUnixAndUnknownHosts) {
    runtime::Runtime rt(1);
    // The star unwraps what block_on returns and leaves the resolver's own result for the caller
    // to check. The coroutine reads `address` by reference from this frame, so it must finish
    // before the lambda returns.
    auto resolve = [&](server::Address address) {
        return *rt.block_on([&]() -> boost::asio::awaitable<
                                      errors::Result<connection::ConnectionAddress, server::AddressResolutionError>> {
            co_return co_await server::resolve_server_address(address);
        });
    };
    // A Unix socket path has 108 bytes on Linux, one of them for the closing NUL, so 107
    // characters is the longest that fits.
    EXPECT_TRUE(resolve(server::Address::unix_socket(std::string(107, 'a'))).has_value());
    auto too_long = resolve(server::Address::unix_socket(std::string(108, 'a')));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(errors::chain_text(too_long.error()),
              "Invalid unix domain socket server address\nCaused by:\n  -> Address is too long: 108 > 107");
    // The .invalid domain is reserved and never resolves. Only the start of the text is compared,
    // because the cause below it comes from the system's resolver.
    auto unknown = resolve(server::Address::tcp("no-such-host.invalid", 5432));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(errors::chain_text(unknown.error())
                    .starts_with("Unable to resolve address no-such-host.invalid:5432\nCaused by:"));
    auto fixed = resolve(server::Address(server::TcpFixed{*connection::IpSocketAddress::parse("[::1]:5432")}));
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->to_string(), "[::1]:5432");
    // The TLS name carries neither port nor brackets, unlike the address text above: "[::1]:5432"
    // becomes "::1".
    EXPECT_EQ(
        server::tls_server_name(server::Address(server::TcpFixed{*connection::IpSocketAddress::parse("[::1]:5432")})),
        "::1");
    EXPECT_EQ(server::tls_server_name(server::Address::tcp("db1", 5432)), "db1");
    rt.shutdown(1s);
}

TEST(EstablishErrors, Texts) {
    // Texts are compared whole, so spacing counts too.
    const std::vector<std::pair<db_connection::establish::Error, std::string>> cases = {
        {de::UnknownSslResponse{'E'}, "Unknown SSL response 'E' ('E')"},
        {de::UnexpectedPacketKind{protocol::BackendMessageKind::NoticeResponse},
         "Expected Authentication message, got  Notice."},
        {de::InvalidLength{6}, "Invalid length in header: 6"},
        {de::ReadyForQueryUnknown{'X'}, "Unknown ready-for-query ID: 'X'"},
        {de::UnsupportedAuth{"GSS"}, "Unsupported auth kind requested: GSS"},
        {de::BackendKeyDataParsing{}, "Failed to parse a BackendKeyData packet"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
    }
    EXPECT_EQ(ServerEstablishError(ServerEstablishError::TlsRefused{}).message(),
              "TLS is required, but the server refused");
    // Only the start is fixed here; what follows depends on the address and the OS error.
    EXPECT_TRUE(
        errors::chain_text(refused()).starts_with("Connection establish error\nCaused by:\n  -> Failed to establish"));
}

}  // namespace
}  // namespace servers_pool
