// The pool against the scratch PostgreSQL: logging in, keeping backends,
// resets, cancels, heart beats, reloads.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "errors/error_chain.hpp"
#include "logging/capture.hpp"
#include "pool_harness.hpp"
#include "servers_pool/pool/outgoing_tls.hpp"
#include "servers_pool/server/shared.hpp"

namespace servers_pool::testing {
namespace {

using namespace std::chrono_literals;
using pool::BackendRequestKind;

class PoolPostgres : public ::testing::Test {
protected:
    void SetUp() override { TYRN_REQUIRE_POSTGRES(env_); }

    config::ServerConfig server(std::vector<config::ServerConnectionCfg> entries) {
        return pg_server(env_, std::move(entries));
    }

    // How many connections the entries tagged `application` have open at the server, seen from `backend`.
    std::uint64_t connections_of(PoolHarness& pool, pool::PooledBackend& backend, const std::string& application) {
        auto counted = pool.exec(
            backend, "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application + "'");
        return counted.value ? std::stoull(*counted.value) : 0;
    }

    // An entry whose connections carry their own application name.
    static config::ServerConnectionCfg tagged(config::ServerConnectionCfg cfg, const std::string& application) {
        cfg.options["application_name"] = application;
        return cfg;
    }

    // Whether the pair's server hands out backends through its lane (it is
    // in service and not reported down).
    static bool lane_open(PoolHarness& pool, const std::string& user, const std::string& database) {
        auto state = pool.handle().lane_server(server::make_shared_text(user), server::make_shared_text(database));
        if (!state) return false;
        std::lock_guard lock(state->idle_lock);
        return state->lane_open;
    }

    logging::LogCapture log_{logging::Level::Debug};
    testkit::PostgresEnv env_;
};

TEST_F(PoolPostgres, LogsInWithEveryMethod) {
    struct Case {
        std::string user;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {env_.user_trust, std::nullopt},
        {env_.user_password, env_.password},
        {env_.user_md5, env_.password},
        {env_.user_scram, env_.password},
    };
    for (const auto& c : cases) {
        PoolHarness pool(server({entry(c.user, c.password)}));
        auto backend = pool.request(c.user, env_.database);
        ASSERT_TRUE(backend.has_value()) << c.user << ": " << errors::chain_text(backend.error());
        auto outcome = pool.exec(*backend, "SELECT current_user");
        EXPECT_EQ(outcome.value, c.user);
        EXPECT_EQ(outcome.readiness, 'I');
        EXPECT_EQ(backend->role(), pool::BackendRole::Master);
    }
    EXPECT_EQ(log_.count_containing("Unable to establish connection"), 0u);
}

TEST_F(PoolPostgres, ScramPlusOverTlsAndUnixSocket) {
    // SCRAM-SHA-256-PLUS: the server's certificate made at test time, checked against its CA.
    auto tls_server = server({entry(env_.user_scram, env_.password)});
    tls_server.global.tls_client.no_tls = false;
    tls_server.global.tls_client.only_tls = true;
    tls_server.global.tls_client.root_certificates.push_back(config::tls::PemCertificate{env_.ca_path});
    {
        PoolHarness pool(std::move(tls_server));
        auto backend = pool.request(env_.user_scram, env_.database);
        ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
        EXPECT_TRUE(backend->stream().is_tls());
        EXPECT_EQ(pool.exec(*backend, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()").value, "true");
    }
    EXPECT_TRUE(log_.contains("TLS enabled"));

    // A Unix-socket server; PostgreSQL refuses TLS there and the attempt goes on in plain text.
    auto unix_server = server({entry(env_.user_md5, env_.password)});
    unix_server.global.cluster = server::Address::unix_socket(env_.socket_path());
    unix_server.global.tls_client.no_tls = false;
    PoolHarness pool(std::move(unix_server));
    auto backend = pool.request(env_.user_md5, env_.database);
    ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
    EXPECT_EQ(pool.exec(*backend, "SELECT current_user").value, env_.user_md5);
    EXPECT_TRUE(log_.contains("Server refused to initialize a TLS connection"));
}

TEST_F(PoolPostgres, TlsRequiredOrUnverifiedNeverFallsBack) {
    // only_tls against a server that refuses TLS (the Unix socket).
    auto refused = server({entry(env_.user_trust, std::nullopt, 1, 0, 1)});
    refused.global.cluster = server::Address::unix_socket(env_.socket_path());
    refused.global.tls_client.no_tls = false;
    refused.global.tls_client.only_tls = true;
    {
        PoolHarness pool(std::move(refused));
        EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("TLS is required, but the server refused"); }));
    }
    // A certificate for another host name: no plain-text fallback.
    log_.clear();
    auto other_name = server({entry(env_.user_password, env_.password, 1, 0, 1)});
    other_name.global.tls_client.no_tls = false;
    other_name.global.tls_client.root_certificates.push_back(config::tls::PemCertificate{env_.ca_path});
    other_name.global.tls_client.domain_override = "db.elsewhere.example";
    PoolHarness pool(std::move(other_name));
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Unable to upgrade connection to a TLS"); }));
    EXPECT_FALSE(log_.contains("Falling back to a non-TLS"));
    EXPECT_FALSE(log_.contains("established in"));
}

TEST_F(PoolPostgres, WrongPasswordIsNoDownReport) {
    PoolHarness pool(
        server({entry(env_.user_md5, std::string("wrong"), 1, 0, 2), entry(env_.user_scram, env_.password)}));
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Unable to establish connection to"); }));
    // The other entry of the same server still serves its clients.
    auto backend = pool.request(env_.user_scram, env_.database);
    ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
    // The bad entry's request finds no backend (and its new attempt fails again).
    auto refused = pool.request(env_.user_md5, env_.database, BackendRequestKind::read_write(), 2s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), pool::ObtainErrorKind::ObtainTimeout);
    EXPECT_EQ(log_.count_containing("will retry"), 0u);
    // A request for a pair no entry serves.
    auto unknown = pool.request("nobody", env_.database);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(
        errors::chain_text(unknown.error()),
        "No backend for requested user and database\nCaused by:\n  -> No backend with such user name nobody and database " +
            env_.database);
}

// A login the server refuses (a wrong password) is the entry's fault, not the
// server's: no Down report, so the server stays in service for the entries
// already running there. The bad entry comes with a reload, after the good
// one's Up, and no heart beat runs to send another Up.
TEST_F(PoolPostgres, ARefusedLoginLeavesTheServerInService) {
    auto settings = server({entry(env_.user_trust, std::nullopt, 1, 0, 2)});
    settings.global.heart_beat_interval = config_reader::Duration::from_secs(600);
    PoolHarness pool(settings);
    ASSERT_TRUE(PoolHarness::eventually([&] { return lane_open(pool, env_.user_trust, env_.database); }));
    auto next = settings;
    next.connections.push_back(entry(env_.user_md5, std::string("wrong"), 1, 0, 2));
    next.connections.back().database = env_.database;
    auto tls = pool::build_outgoing_tls(next);
    ASSERT_TRUE(tls.has_value());
    pool.update(pool::ServersSettingsUpdate(next, back_off::BackOffConfig{}, std::move(*tls), false));
    ASSERT_TRUE(PoolHarness::eventually([&] { return log_.contains("Unable to establish connection to"); }));
    // Every look for half a second finds the good entry's lane open (a Down
    // would have closed it for good here).
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(lane_open(pool, env_.user_trust, env_.database)) << "after " << i * 10 << " ms";
        std::this_thread::sleep_for(10ms);
    }
    auto backend = pool.request(env_.user_trust, env_.database, BackendRequestKind::read_write(), 2s);
    EXPECT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
    EXPECT_FALSE(log_.contains("master is down, skip"));
}

// A Down report names a server address: every record whose primary is at
// that address is marked, not only the first one found, and each closes
// its lane until the server is found up again.
TEST_F(PoolPostgres, ADownReportMarksEveryRecordOfTheAddress) {
    auto settings = server(
        {entry(env_.user_trust, std::nullopt, 1, 0, 2), entry(env_.user_md5, env_.password, 1, 0, 2)});
    // No heart beat within the test: its Up would reopen the lanes.
    settings.global.heart_beat_interval = config_reader::Duration::from_secs(600);
    PoolHarness pool(settings);
    ASSERT_TRUE(PoolHarness::eventually([&] {
        return lane_open(pool, env_.user_trust, env_.database) && lane_open(pool, env_.user_md5, env_.database);
    }));
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
        backend->backend().up_down.report_server_down();
    }
    // The lanes close and reopen too fast to be seen together (the backend
    // that replaces the one closed brings an Up soon after): the actor says
    // which records it marks.
    for (const auto* user : {&env_.user_trust, &env_.user_md5}) {
        const std::string line = "Primary of user " + *user + ", db " + env_.database + " marked down";
        EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains(line); })) << line;
    }
}

TEST_F(PoolPostgres, KeepsInitialMinAndMax) {
    const std::string app = "pool_limits_test";
    PoolHarness pool(server({tagged(entry(env_.user_trust, std::nullopt, 3, 2, 4), app)}));
    // `initial` backends are opened at start-up and wait idle.
    EXPECT_TRUE(PoolHarness::eventually([&] {
        const auto states = pool.servers();
        return states.size() == 3 && std::all_of(states.begin(), states.end(), [](const stats::ServerState& state) {
                   return state.kind() == stats::ServerState::Kind::Waiting;
               });
    }));
    auto first = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(connections_of(pool, *first, app), 3u);
    // Taking more than max: the fifth request waits.
    std::vector<pool::PooledBackend> held;
    for (int i = 0; i < 3; ++i) {
        auto more = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(more.has_value()) << errors::chain_text(more.error());
        held.push_back(std::move(*more));
    }
    EXPECT_EQ(connections_of(pool, *first, app), 4u);
    auto fifth = pool.request(env_.user_trust, env_.database, BackendRequestKind::read_write(), 2s);
    EXPECT_FALSE(fifth.has_value());
    // One comes back: the next request gets it.
    held.pop_back();
    auto again = pool.request(env_.user_trust, env_.database);
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(connections_of(pool, *first, app), 4u);
    // The statistics list the backends.
    const auto states = pool.servers();
    EXPECT_EQ(states.size(), 4u);
}

TEST_F(PoolPostgres, ResetsAnOpenTransactionWithRollback) {
    PoolHarness pool(server({entry(env_.user_trust, std::nullopt, 1, 0, 1)}));
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value());
        EXPECT_EQ(pool.exec(*backend, "BEGIN").readiness, 'T');
        EXPECT_EQ(pool.exec(*backend, "CREATE TEMP TABLE left_behind (x int)").readiness, 'T');
        backend->needs_reset = true;
    }
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Reset complete for"); }));
    auto next = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(next.has_value());
    auto outcome = pool.exec(*next, "SELECT count(*) FROM pg_tables WHERE tablename = 'left_behind'");
    EXPECT_EQ(outcome.value, "0");
    EXPECT_EQ(outcome.readiness, 'I');
}

TEST_F(PoolPostgres, CancelsWhatADepartedClientLeftRunning) {
    PoolHarness pool(server({entry(env_.user_trust, std::nullopt, 1, 0, 1)}));
    std::string pid;
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value());
        pid = *pool.exec(*backend, "SELECT pg_backend_pid()::text").value;
        pool.send_only(*backend, "SELECT pg_sleep(60)");
        backend->needs_reset = true;
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Reset complete for"); }));
    auto next = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(next.has_value()) << errors::chain_text(next.error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // The same backend, clean: no reply of the cancelled query is left on it.
    auto outcome = pool.exec(*next, "SELECT pg_backend_pid()::text");
    EXPECT_EQ(outcome.value, pid);
    EXPECT_EQ(outcome.readiness, 'I');
    EXPECT_FALSE(outcome.error.has_value());
    EXPECT_TRUE(log_.contains("An ongoing request to"));
}

TEST_F(PoolPostgres, TerminatedBackendsAreReplaced) {
    auto settings = server({entry(env_.user_trust, std::nullopt, 1, 1, 1)});
    PoolHarness pool(std::move(settings));
    std::string pid;
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value());
        pid = *pool.exec(*backend, "SELECT pg_backend_pid()::text").value;
    }
    // Killed while idle: the heart beat finds it dead, closes it, and a new one comes.
    auto superuser = server({entry(env_.superuser, std::nullopt, 1, 0, 1)});
    superuser.global.cluster = server::Address::unix_socket(env_.socket_path());
    PoolHarness killer(std::move(superuser));
    auto admin = killer.request(env_.superuser, env_.database);
    ASSERT_TRUE(admin.has_value());
    (void)killer.exec(*admin, "SELECT pg_terminate_backend(" + pid + ")");
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("is not alive anymore"); }));
    auto replaced = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(replaced.has_value()) << errors::chain_text(replaced.error());
    const std::string new_pid = *pool.exec(*replaced, "SELECT pg_backend_pid()::text").value;
    EXPECT_NE(new_pid, pid);

    // Killed while lent: the relay reports the server down through the
    // backend, which then leaves the server's running backends, so max 1
    // still allows a new one.
    (void)killer.exec(*admin, "SELECT pg_terminate_backend(" + new_pid + ")");
    auto failed = pool.exec(*replaced, "SELECT 1");
    EXPECT_TRUE(failed.error.has_value());
    replaced->backend().up_down.report_server_down();
    replaced = std::unexpected(pool::ObtainError(pool::Unavailable{}));
    // The server is marked down until an attempt reports it up again.
    auto third = pool.request(env_.user_trust, env_.database, BackendRequestKind::read_write(), 30s);
    ASSERT_TRUE(third.has_value()) << errors::chain_text(third.error());
    EXPECT_EQ(pool.exec(*third, "SELECT 1").value, "1");
}

TEST_F(PoolPostgres, ABackendClosedWhileRequestsWaitIsReplacedForThemAtOnce) {
    // At max, the one backend is lent and a request waits for it; the relay
    // then closes the backend (it found it dead). The waiter must get a new
    // one at once, not at the next tick a quarter of a minute later.
    PoolHarness pool(server({entry(env_.user_trust, std::nullopt, 1, 1, 1)}));
    auto lent = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(lent.has_value()) << errors::chain_text(lent.error());
    const std::string pid = *pool.exec(*lent, "SELECT pg_backend_pid()::text").value;
    auto served = pool.run([&]() -> boost::asio::awaitable<std::optional<std::string>> {
        auto waiter = runtime::spawn(
            [&]() -> boost::asio::awaitable<errors::Result<pool::PooledBackend, pool::ObtainError>> {
                co_return co_await pool.handle().request_backend(
                    pool::BackendRequestKind::read_write(), server::make_shared_text(env_.user_trust),
                    server::make_shared_text(env_.database), runtime::AbortHandle());
            });
        co_await runtime::sleep(300ms);  // the request waits in the lane by now
        lent->close_mark = true;
        lent = std::unexpected(pool::ObtainError(pool::Unavailable{}));
        auto got = co_await runtime::timeout(2s, waiter.join());
        if (!got || !*got || !**got) {
            waiter.abort();
            co_return std::nullopt;
        }
        co_return std::string("served");
    });
    ASSERT_TRUE(served.has_value()) << "the waiting request got no backend within 2 s";
    auto next = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*pool.exec(*next, "SELECT pg_backend_pid()::text").value, pid);
}

TEST_F(PoolPostgres, ReloadChangesPasswordsEntriesAndLimits) {
    auto initial = server(
        {entry(env_.user_md5, env_.password, 1, 0, 2), entry(env_.user_trust, std::nullopt, 1, 0, 2)});
    PoolHarness pool(initial);
    auto kept = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(kept.has_value());
    const std::string kept_pid = *pool.exec(*kept, "SELECT pg_backend_pid()::text").value;
    kept = std::unexpected(pool::ObtainError(pool::Unavailable{}));

    // The md5 entry gets a wrong password, the trust entry a new `backends`,
    // a scram entry comes in.
    auto next = initial;
    next.connections[0].password = "changed";
    next.connections[1].backends = config::BackendsAmount{2, 1, 3};
    auto added = entry(env_.user_scram, env_.password);
    added.database = env_.database;
    next.connections.push_back(added);
    auto tls = pool::build_outgoing_tls(next);
    ASSERT_TRUE(tls.has_value());
    pool.update(pool::ServersSettingsUpdate(next, back_off::BackOffConfig{}, std::move(*tls), false));
    EXPECT_TRUE(PoolHarness::eventually(
        [&] { return log_.count_containing("Applied new connection parameters for user") == 3; }));
    EXPECT_TRUE(
        log_.contains("Connections to user " + env_.user_md5 + ", db " + env_.database + " will be re-established"));
    EXPECT_TRUE(log_.contains("Updating connection configuration for user " + env_.user_trust));
    auto scram = pool.request(env_.user_scram, env_.database);
    ASSERT_TRUE(scram.has_value()) << errors::chain_text(scram.error());
    // The kept entry still has its backend.
    auto again = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(pool.exec(*again, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + kept_pid).value, "1");

    // Removing the scram entry closes its backends.
    auto fewer = next;
    fewer.connections.pop_back();
    auto fewer_tls = pool::build_outgoing_tls(fewer);
    pool.update(pool::ServersSettingsUpdate(fewer, back_off::BackOffConfig{}, std::move(*fewer_tls), false));
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Removing connection user " + env_.user_scram); }));
    auto gone = pool.request(env_.user_scram, env_.database);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), pool::ObtainErrorKind::NoSuchBackend);
}

// An entry without `database` and with its own `tls_client`: start-up and a
// reload both give its record that connector (keyed by user name and, for
// the absent database, the user name again), not the global one.
TEST_F(PoolPostgres, EntryConnectorWithoutDatabaseAtStartUpAndReload) {
    auto own_tls = entry(env_.user_trust, std::nullopt, 1, 0, 2);
    own_tls.tls_client.emplace();
    own_tls.tls_client->only_tls = true;
    auto settings = server({own_tls});
    settings.connections[0].database.reset();
    settings.global.cluster = server::Address::unix_socket(env_.socket_path());
    {
        PoolHarness pool(settings);
        EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("TLS is required, but the server refused"); }));
    }

    // Start without the entry's own settings (the global ones send no SSLRequest), then reload with them.
    log_.clear();
    auto plain = settings;
    plain.connections[0].tls_client.reset();
    PoolHarness pool(plain);
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Unable to establish connection to"); }));
    EXPECT_FALSE(log_.contains("TLS is required"));
    auto tls = pool::build_outgoing_tls(settings);
    ASSERT_TRUE(tls.has_value());
    EXPECT_TRUE(tls->per_connection.contains({env_.user_trust, env_.user_trust}));
    pool.update(pool::ServersSettingsUpdate(settings, back_off::BackOffConfig{}, std::move(*tls), false));
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("Applied new connection parameters"); }));
    // The next connection the record opens uses the entry's own connector.
    (void)pool.request(env_.user_trust, env_.user_trust, BackendRequestKind::read_write(), 1s);
    EXPECT_TRUE(PoolHarness::eventually([&] { return log_.contains("TLS is required, but the server refused"); }));
}

TEST_F(PoolPostgres, AnInactiveTimeoutOfCenturiesKeepsTheBackendForTheNextRequest) {
    // A thousand years is more than the clock holds past now: the idle expiry
    // of a backend put back is the clock's last instant, not an overflow.
    auto settings = server({entry(env_.user_trust, std::nullopt, 1, 1, 1)});
    settings.global.inactive_timeout = config_reader::Duration::from_secs(1000ULL * 31'557'600);
    PoolHarness pool(std::move(settings));
    std::optional<std::string> first_pid;
    {
        auto backend = pool.request(env_.user_trust, env_.database);
        ASSERT_TRUE(backend.has_value()) << errors::chain_text(backend.error());
        first_pid = pool.exec(*backend, "SELECT pg_backend_pid()").value;
    }
    auto again = pool.request(env_.user_trust, env_.database);
    ASSERT_TRUE(again.has_value()) << errors::chain_text(again.error());
    EXPECT_EQ(pool.exec(*again, "SELECT pg_backend_pid()").value, first_pid);
    EXPECT_EQ(log_.count_containing("Dropping too old"), 0u);
}

}  // namespace
}  // namespace servers_pool::testing
