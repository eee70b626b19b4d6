// The client front end on a real runtime and real sockets: the incoming
// task, sessions and the handshake, met by psql and by raw clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "async_fixed_arena/arena.hpp"
#include "logging/capture.hpp"
#include "protocol/load.hpp"
#include "protocol/stream_io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "stats/stats.hpp"
#include "testkit/child_process.hpp"
#include "testkit/pg_messages.hpp"
#include "testkit/loopback_client.hpp"
#include "testkit/ports.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/test_certificates.hpp"
#include "tyrn/auth_users.hpp"
#include "tyrn/config/tls_server_acceptor.hpp"
#include "tyrn/incoming_helper/incoming_task.hpp"
#include "tyrn/relay_helper/session_relay.hpp"

namespace tyrn::incoming_helper {
namespace {

namespace asio = boost::asio;
namespace frontend = testkit::frontend;
namespace backend = testkit::backend;
using namespace std::chrono_literals;
using relay_helper::RelayStart;
using RelayOutcome = errors::Result<void, errors::BoxedError>;

// Used on both sides: the fixture derives the stored MD5 and SCRAM secrets from it, and
// tcp_conninfo() sends it as the client's password, so the two agree unless a test overrides the
// client's half.
constexpr const char* password = "secret";

// A blocking client socket with a 10 s limit on every read and write.
class RawClient {
public:
    // A socket in the abstract namespace: `name` without its leading NUL.
    static std::optional<RawClient> abstract_unix(const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-initialised on purpose. The name is copied from sun_path + 1, so the first byte
        // stays NUL, which is what puts a Linux socket name in the abstract namespace.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // An abstract name is delimited by the address length, not by a terminator. With sun_path
        // at offset 2, a five-byte name gives 2 + 1 + 5 = 8. Passing sizeof address would count
        // the trailing zeros as part of the name and look for a different socket.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        // A refused connection is an ordinary result here, not a test failure: callers poll this
        // function until the listener is up, so the descriptor is closed and an empty optional
        // returned.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return RawClient(fd);
    }

    static std::optional<RawClient> tcp(std::uint16_t port) {
        const auto fd = testkit::connect_loopback(port);
        if (!fd) {
            return std::nullopt;
        }
        return RawClient(*fd);
    }
    // Leaves -1 in the source, so that the descriptor has one owner and the moved-from object's
    // destructor does not close it a second time.
    RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Without move assignment a std::optional<RawClient> cannot be assigned a client. That is why
    // the polling lambdas below fill theirs with emplace().
    RawClient& operator=(RawClient&&) = delete;
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool send(const std::string& bytes) const {
        // One write must take the whole message. A short write counts as a failure, just as an
        // error does, and there is no retry for the rest.
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Exactly `count` bytes, or what came before the end or the time limit.
    std::string receive(std::size_t count) const {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fd_, bytes.data() + got, count - got);
            // Zero is the end of the stream and a negative value an error or the expired read
            // limit. All of them end the loop, so callers compare the size of the result to tell a
            // complete answer from a partial one.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // True when the server closed the connection.
    bool at_end() const {
        char byte = 0;
        // Only a clean end of stream gives true. A waiting byte, which this read consumes, gives
        // false, and so does the expired read limit, so a server that merely stays silent is not
        // taken for one that closed.
        return ::read(fd_, &byte, 1) == 0;
    }
    void set_read_limit(std::chrono::milliseconds limit) const {
        // Splits the limit into whole seconds and the remaining microseconds: 1500 ms becomes 1 s
        // and 500 * 1000 = 500000 µs.
        timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }

private:
    explicit RawClient(int fd) : fd_(fd) {
        // Set before any caller gets the client, so a server that does not answer makes a test
        // fail instead of hanging it. Tests may change the read limit later; the write limit stays
        // at 10 s.
        set_read_limit(10s);
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    int fd_;
};

std::int32_t be32(const std::string& bytes, std::size_t at) {
    // Big-endian, the byte order of the PostgreSQL protocol. Each byte passes through unsigned
    // char, as a plain char of 0x80 or more could be sign-extended and spoil the higher bytes.
    // Bytes 00 00 01 02 give 256 + 2 = 258. The caller must make sure that at + 3 lies within the
    // string.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])));
}

// The closing messages of a trust login without a server version:
// AuthenticationOk (9), ParameterStatus client_encoding (26), BackendKeyData
// (13), ReadyForQuery (6).
constexpr std::size_t trust_closing_size = 9 + 26 + 13 + 6;

// Answers every Query with one row naming the client, ends on Terminate.
asio::awaitable<RelayOutcome> answering_relay(RelayStart start) {
    (void)co_await relay_helper::finish_startup(start, {});
    std::vector<std::byte> buffer(8192);
    // The identity as the session resolved it, which lets a test see from the one returned row who
    // was admitted: user, database and application name, such as "trusty/trusty/psql". A client
    // that sent no application name shows as "-".
    const std::string who = std::string(start.description.user->text()) + "/" +
                            std::string(start.description.database->text()) + "/" +
                            start.description.application_name.value_or("-");
    for (;;) {
        auto message = co_await protocol::load_frontend_message(*start.stream, buffer);
        // A client that goes away without Terminate is a normal end too, so a failed load gives
        // the same successful outcome.
        if (!message || message->kind == protocol::FrontendMessageKind::Terminate) {
            co_return RelayOutcome{};
        }
        if (message->kind != protocol::FrontendMessageKind::Query) continue;
        // A complete answer to a simple query. The closing ReadyForQuery with 'I' (idle) is what
        // lets psql finish the command and go on to terminate.
        const std::string reply = backend::row_description({"who"}) + backend::data_row({who}) +
                                  backend::command_complete("SELECT 1") + backend::ready_for_query('I');
        auto sent = co_await protocol::write_all(*start.stream, std::as_bytes(std::span(reply)));
        // In contrast to a failed read, a failed write is passed on as the relay's error.
        if (!sent) co_return std::unexpected(errors::BoxedError(std::move(sent.error())));
    }
}

// Waits for one cancel signal and tells the client with a 57014 error.
asio::awaitable<RelayOutcome> cancel_reporting_relay(RelayStart start) {
    (void)co_await relay_helper::finish_startup(start, {});
    // The login is already complete at this point, so the client holds its cancel key while the
    // relay is suspended here.
    auto signal = co_await start.cancel->recv();
    if (signal) {
        const std::string reply = backend::error_response("ERROR", "57014", "canceling statement due to user request");
        (void)co_await protocol::write_all(*start.stream, std::as_bytes(std::span(reply)));
    }
    // Keeps the session open until the client sends something or leaves. Returning right after the
    // error would end the relay while the test still looks at its connections.
    std::vector<std::byte> buffer(64);
    (void)co_await protocol::load_frontend_message(*start.stream, buffer);
    co_return RelayOutcome{};
}

// After the client's first Query, answers with how many cancel signals wait.
asio::awaitable<RelayOutcome> counting_relay(RelayStart start) {
    (void)co_await relay_helper::finish_startup(start, {});
    std::vector<std::byte> buffer(256);
    // The Query serves as the starting signal. The test sends it once its cancel requests have
    // been dealt with, so the count below does not race with them.
    auto message = co_await protocol::load_frontend_message(*start.stream, buffer);
    if (!message) co_return RelayOutcome{};
    // try_recv() does not wait, so the loop takes what is queued at this moment and stops at the
    // first empty result.
    int signals = 0;
    while (start.cancel->try_recv()) ++signals;
    const std::string reply = backend::row_description({"signals"}) + backend::data_row({std::to_string(signals)}) +
                              backend::command_complete("SELECT 1") + backend::ready_for_query('I');
    (void)co_await protocol::write_all(*start.stream, std::as_bytes(std::span(reply)));
    (void)co_await protocol::load_frontend_message(*start.stream, buffer);
    co_return RelayOutcome{};
}

// Reads the client until it goes, answering nothing.
asio::awaitable<RelayOutcome> silent_relay(RelayStart start) {
    (void)co_await relay_helper::finish_startup(start, {});
    std::vector<std::byte> buffer(256);
    for (;;) {
        auto message = co_await protocol::load_frontend_message(*start.stream, buffer);
        // Messages are read and dropped. While the client stays connected and silent the loop has
        // no end of its own, so the relay has to be interrupted from outside.
        if (!message) co_return RelayOutcome{};
    }
}

// Runs the incoming task with a stub relay in place of a database server. A test first adjusts
// settings_ (relay, arena, TLS, limits), then calls start() or start_tcp(), since start() builds
// the context from the settings as they are then. Clients connect over real sockets, while logs_
// and context_ show what happened inside. stop() ends the incoming task in order, and the
// destructor calls it too.
class FrontEnd : public testing::Test {
protected:
    // Generated once and shared by the tests of a suite, which only read the files. The pointer is
    // released at tear-down, so use_tls() works only between the two.
    static void SetUpTestSuite() { certificates_ = std::make_unique<testkit::TestCertificates>("tyrn-front-test"); }
    static void TearDownTestSuite() { certificates_.reset(); }

    // The sender has to be taken before the body moves the Stats object into its actor. stats_ is
    // declared ahead of stats_sender_ and is therefore initialised first; swapping the two members
    // would break this.
    FrontEnd() : stats_(stats::Stats::create()), stats_sender_(stats_->sender()) {
        // More chunks than the 2000 clients of the largest test, so that start-ups running side by
        // side need not wait for one another's buffers.
        arena_ = testkit::require(async_fixed_arena::Arena::create(4096, 2200));
        stats_actor_ = runtime::spawn(rt_, stats::stats_actor(std::move(*stats_)));
        auth_users::AuthUsers table;
        // One user for each way to log in: trust, MD5 and SCRAM. The stored secrets are derived
        // from the shared password, and the map of databases below repeats the same user and
        // database pairs, so both must be changed together.
        table["trusty"]["trusty"] = auth_users::TrustAuth{};
        table["md5user"]["shop"] = auth_users::Md5Auth{auth_users::md5_stored_password("md5user", password)};
        table["scramuser"]["shop"] = auth_users::ScramAuth{auth_users::scram_user_secret("scramuser", password)};
        auth_users::UserDatabases databases;
        databases["trusty"] = {"trusty"};
        databases["md5user"] = {"shop"};
        databases["scramuser"] = {"shop"};
        settings_.auth_users = std::make_shared<const auth_users::AuthUsers>(std::move(table));
        settings_.user_databases = std::make_shared<const auth_users::UserDatabases>(std::move(databases));
        settings_.arena = arena_;
        // No backend is ever connected in these tests, so the accept gate has to stay open. The
        // tests of the gate itself set this to false before they start.
        settings_.accept_clients_no_backends = true;
        settings_.client_wait_limit = config_reader::Duration::from_secs(1);
        settings_.relay = answering_relay;
    }

    ~FrontEnd() override {
        // The incoming task is joined while the runtime still runs, and the runtime is shut down
        // before the members that its tasks use are destroyed.
        stop();
        rt_.shutdown(5s);
    }

    // What a reload hands the incoming task: today's settings on another TCP port.
    IncomingParameters reload_update(std::uint16_t port, bool accept_clients_no_backends) const {
        // Carries over the limits and the shared user tables, so a test of a reload sees the
        // effect of the address alone. The accept gate is passed in because it must match what the
        // test started with.
        IncomingParameters update;
        update.listening_address = config::TcpListen{"127.0.0.1:" + std::to_string(port)};
        update.client_wait_limit = settings_.client_wait_limit;
        update.auth_users = settings_.auth_users;
        update.user_databases = settings_.user_databases;
        update.accept_clients_no_backends = accept_clients_no_backends;
        return update;
    }

    void use_tls(bool only_tls) {
        // Has to come before start(). With only_tls false the server offers TLS and still takes
        // plain logins; with true it refuses a login without it.
        config::tls_server::TlsServerConfig config;
        config.identity = servers_pool::config::tls::PemIdentity{certificates_->path("chain.pem"),
                                                                 certificates_->path("leaf.key")};
        config.only_tls = only_tls;
        settings_.tls = testkit::require(config::tls_server::load_tls_server_config(config));
    }

    void start(config::ListeningAddress address) {
        // Both sending ends are kept in the fixture: shutdown_ for stop(), parameters_ for
        // reloads. Neither channel is closed while a test runs.
        auto [shutdown_tx, shutdown_rx] = runtime::watch::channel<std::monostate>(std::monostate{});
        shutdown_.emplace(std::move(shutdown_tx));
        // Room for a single update. A second try_send() succeeds only once the task has taken the
        // first, so tests wait for the logged update in between.
        auto [parameters_tx, parameters_rx] = runtime::mpsc::bounded<IncomingParameters>(1);
        parameters_.emplace(std::move(parameters_tx));
        context_ = new_incoming_context(settings_, std::move(shutdown_rx), stats_sender_);
        incoming_ = runtime::spawn(rt_, incoming_task(std::move(address), context_, std::move(parameters_rx)));
    }

    std::uint16_t start_tcp() {
        const std::uint16_t port = testkit::free_loopback_port();
        start(config::TcpListen{"127.0.0.1:" + std::to_string(port)});
        // Returns when the port accepts connections, so callers can connect once without a retry
        // loop of their own.
        EXPECT_TRUE(wait_tcp(port));
        return port;
    }

    bool wait_tcp(std::uint16_t port) {
        return testkit::wait_for([&] { return testkit::loopback_accepts(port); });
    }

    void stop() {
        // May be called more than once. The handle is cleared after the join, so the destructor's
        // call does nothing after a test that stopped the task itself, and nothing if start() was
        // never called.
        if (shutdown_ && incoming_.valid()) {
            (void)shutdown_->send(std::monostate{});
            auto ended = incoming_.blocking_join();
            EXPECT_TRUE(ended.has_value());
            incoming_ = {};
        }
    }

    // psql with one query; its exit status and output.
    std::pair<int, std::string> psql(const std::string& conninfo, const std::string& query = "select 1") {
        // -X ignores a local psqlrc and -tA prints bare rows, so the output holds the stub relay's
        // row as plain text. The connect timeout of 10 s lies below the 30 s wait, so psql can
        // report a stuck login itself.
        auto child = testkit::require(testkit::ChildProcess::spawn(
            {"psql", "-X", "-tA", conninfo + " connect_timeout=10", "-c", query}, dir_.path(), "psql"));
        const auto status = child.wait(30s);
        // A psql that outlives the wait gives -1, which no test expects. Both streams are joined
        // because rows go to standard output and refused logins to standard error.
        return {status.value_or(-1), child.out() + child.err()};
    }

    std::string tcp_conninfo(std::uint16_t port, const std::string& user, const std::string& database) {
        // The password is included for trust logins as well. libpq lets a later keyword replace an
        // earlier one, so appending " password=wrong" is enough to send a wrong one.
        return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user + " dbname=" + database +
               " password=" + password;
    }

    static std::unique_ptr<testkit::TestCertificates> certificates_;
    // Declared ahead of the runtime and the task handles. Members are destroyed in reverse order,
    // so the capture outlives them and can take lines logged while they end.
    logging::LogCapture logs_{logging::Level::Debug};
    testkit::TempDir dir_ = testkit::require(testkit::TempDir::create("tyrn-front"));
    runtime::Runtime rt_{2};
    std::shared_ptr<async_fixed_arena::Arena> arena_;
    std::optional<stats::Stats> stats_;
    stats::StatsSender stats_sender_;
    runtime::JoinHandle<void> stats_actor_;
    IncomingSettings settings_;
    // Shared with the incoming task, which gives tests a direct view of the cancel registry that
    // the live sessions use.
    std::shared_ptr<IncomingContext> context_;
    std::optional<runtime::watch::Sender<std::monostate>> shutdown_;
    std::optional<runtime::mpsc::Sender<IncomingParameters>> parameters_;
    runtime::JoinHandle<errors::Result<void, IncomingError>> incoming_;
};

std::unique_ptr<testkit::TestCertificates> FrontEnd::certificates_;

struct LoginCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::string user;
    std::string database;
    // Appended last to the connection string, so its keywords win over those that tcp_conninfo()
    // has already written.
    std::string extra;
    // psql exits with 0 after a successful query and with 2 when the connection could not be made,
    // which is how a refused login shows.
    int status;
    std::string output;  // contained in psql's output
};

class PsqlLogins
    : public FrontEnd
    , public testing::WithParamInterface<LoginCase> {};

TEST_P(PsqlLogins, AreAdmittedOrRefusedByTheirEntry) {
    const LoginCase& c = GetParam();
    const std::uint16_t port = start_tcp();
    // TLS is not configured here and is switched off on the client, so each row tests the login
    // alone. The scram row adds "application_name=front", so the stub relay answers
    // "scramuser/shop/front"; without it psql names itself and the last part is "psql".
    const auto [status, output] = psql(tcp_conninfo(port, c.user, c.database) + " sslmode=disable " + c.extra);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PsqlLogins,
    testing::Values(LoginCase{"trust", "trusty", "trusty", "", 0, "trusty/trusty/psql"},
                    LoginCase{"md5", "md5user", "shop", "", 0, "md5user/shop/psql"},
                    LoginCase{"scram", "scramuser", "shop", "application_name=front", 0, "scramuser/shop/front"},
                    LoginCase{"md5_wrong_password", "md5user", "shop", "password=wrong", 2, "Invalid password"},
                    LoginCase{"scram_wrong_password", "scramuser", "shop", "password=wrong", 2, "invalid-proof"},
                    LoginCase{"unknown_user", "nobody", "shop", "", 2,
                              "Unknown user name, database name, or invalid combination of user and database"},
                    LoginCase{"unknown_database", "md5user", "elsewhere", "", 2,
                              "Unknown user name, database name, or invalid combination of user and database"},
                    LoginCase{"gssenc_asked_first", "trusty", "trusty", "gssencmode=prefer", 0, "trusty/trusty/psql"}),
    [](const testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// The runtime's shutdown aborts a session waiting in its TLS accept: no
// failed start-up for that client, only a debug line.
TEST_F(FrontEnd, AShutdownDuringATlsAcceptEndsTheClientQuietly) {
    use_tls(false);
    const std::uint16_t port = start_tcp();
    auto client = RawClient::tcp(port);
    ASSERT_TRUE(client && client->send(frontend::ssl_request()));
    // 'S' is the server's agreement to TLS. The client sends no ClientHello after it, which leaves
    // the session waiting in its TLS accept.
    ASSERT_EQ(client->receive(1), "S");
    testkit::wait_for([&] { return logs_.contains("; accepted"); }, 10s);
    // The runtime is shut down directly, not through stop(), because the case under test is a
    // session aborted in mid-wait and not an orderly end of the incoming task.
    rt_.shutdown(5s);
    // The handle must be cleared by hand, otherwise the destructor's stop() would try to join a
    // task that went with the runtime.
    incoming_ = {};  // cancelled with the rest
    EXPECT_TRUE(logs_.contains("startup sequence interrupted")) << testing::PrintToString(logs_.lines());
    EXPECT_FALSE(logs_.contains("Operation canceled")) << testing::PrintToString(logs_.lines());
}

TEST_F(FrontEnd, VerifyFullAgainstTheAcceptorWithTheTestCa) {
    use_tls(false);
    const std::uint16_t port = start_tcp();
    // verify-full checks the certificate chain against the given root and also the host name
    // against the certificate. That is why this test connects to "localhost" instead of using
    // tcp_conninfo(), which names 127.0.0.1.
    const std::string tls = " sslmode=verify-full sslrootcert=" + certificates_->path("root.pem");
    auto [status, output] = psql("host=localhost port=" + std::to_string(port) + " user=trusty dbname=trusty" + tls,
                                 "select 1");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("trusty/trusty/psql"), std::string::npos) << output;
}

TEST_F(FrontEnd, ScramPlusWithChannelBindingRequiredOverTls) {
    use_tls(false);
    const std::uint16_t port = start_tcp();
    // channel_binding=require makes libpq give up unless the server completes SCRAM with channel
    // binding, so exit status 0 already proves it. The log line confirms the mechanism from the
    // server's side.
    auto [status, output] = psql(tcp_conninfo(port, "scramuser", "shop") + " sslmode=require channel_binding=require");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("scramuser/shop/psql"), std::string::npos) << output;
    EXPECT_TRUE(logs_.contains("Client selected the following SASL mechanism: \"SCRAM-SHA-256-PLUS\""));
}

TEST_F(FrontEnd, OnlyTlsRefusesAPlainLogin) {
    use_tls(true);
    const std::uint16_t port = start_tcp();
    auto [status, output] = psql(tcp_conninfo(port, "trusty", "trusty") + " sslmode=disable");
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("TLS session is required to proceed"), std::string::npos) << output;
    // The same user on the same listener gets in over TLS, which shows that the refusal above was
    // about the plain connection and not about the login.
    auto [tls_status, tls_output] = psql(tcp_conninfo(port, "trusty", "trusty") + " sslmode=require");
    EXPECT_EQ(tls_status, 0) << tls_output;
}

TEST_F(FrontEnd, AUnixListenerServesAndTakesItsFileAlong) {
    const std::string socket_dir = dir_.path().string();
    // libpq takes a host that starts with a slash as a directory and looks there for
    // .s.PGSQL.<port>. The 6543 in this name and in the connection string must therefore stay the
    // same.
    const std::string path = socket_dir + "/.s.PGSQL.6543";
    start(config::UdsListen{path});
    testkit::wait_for([&] { return std::filesystem::exists(path); });
    auto [status, output] = psql("host=" + socket_dir + " port=6543 user=trusty dbname=trusty");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("trusty/trusty/psql"), std::string::npos) << output;
    // Called explicitly, since the file can be checked for its removal only after the incoming
    // task has ended.
    stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FrontEnd, AnAbstractUnixNameServesWithoutASocketFile) {
    use_tls(false);  // TLS is offered on a Unix connection too
    // Abstract names are shared by the whole network namespace and no temporary directory keeps
    // them apart, so the process id separates test runs that overlap.
    const std::string name = "tyrn-front-test-" + std::to_string(::getpid());
    start(config::UdsListen{std::string(1, '\0') + name});
    std::optional<RawClient> client;
    testkit::wait_for([&] {
        // There is no file to wait for, so the test retries the connection itself and keeps the
        // first one that succeeds.
        if (auto connected = RawClient::abstract_unix(name)) client.emplace(std::move(*connected));
        return client.has_value();
    });
    // No database is named, and the protocol then takes the user name for it. This matches the
    // trusty/trusty entry of the fixture.
    ASSERT_TRUE(client && client->send(frontend::startup_message({{"user", "trusty"}})));
    EXPECT_EQ(client->receive(trust_closing_size).size(), trust_closing_size);
    client.reset();
    auto asking = RawClient::abstract_unix(name);
    ASSERT_TRUE(asking && asking->send(frontend::ssl_request()));
    EXPECT_EQ(asking->receive(1), "S");
    asking.reset();
    stop();
    EXPECT_FALSE(logs_.contains("Unable to remove domain socket"));
    // Shown as "@" and the name, never with the zero byte.
    EXPECT_TRUE(logs_.contains("Accepting remote clients at @" + name + "\n"));
    EXPECT_FALSE(logs_.contains(std::string(1, '\0')));
}

TEST_F(FrontEnd, ASilentClientIsClosedByTheHandshakeLimitAndItsChunkComesBack) {
    settings_.handshake_limit = 300ms;
    // One chunk only: the next client's start-up needs the silent one's.
    settings_.arena = testkit::require(async_fixed_arena::Arena::create(4096, 1));
    // Connects in its own loop instead of calling start_tcp(), so that the connection which first
    // succeeds is the silent client's and no extra probe competes for the single chunk.
    const std::uint16_t port = testkit::free_loopback_port();
    start(config::TcpListen{"127.0.0.1:" + std::to_string(port)});
    std::optional<RawClient> silent;
    testkit::wait_for([&] {
        if (auto connected = RawClient::tcp(port)) silent.emplace(std::move(*connected));
        return silent.has_value();
    });
    ASSERT_TRUE(silent);
    // The silent client must hold the chunk before the next one connects. Otherwise the next
    // client could take it first and the test would show nothing about its return.
    testkit::wait_for([&] { return logs_.contains("Acquired temporary buffer"); });
    auto next = RawClient::tcp(port);
    ASSERT_TRUE(next && next->send(frontend::startup_message({{"user", "trusty"}})));
    const auto began = std::chrono::steady_clock::now();
    // at_end() gives false when its own 10 s read limit expires, so true here means that the
    // server closed. The 5 s bound leaves ample room above the 300 ms handshake limit.
    EXPECT_TRUE(silent->at_end());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The complete login proves that the chunk came back, because this start-up had no other chunk
    // to use.
    EXPECT_EQ(next->receive(trust_closing_size).size(), trust_closing_size);
    EXPECT_TRUE(logs_.contains("startup sequence failed: Start-up not completed within 300 ms"));
}

TEST_F(FrontEnd, TwoThousandClientsConnectedAtOnce) {
    constexpr std::size_t clients = 2000;
    const std::uint16_t port = start_tcp();
    std::vector<RawClient> connected;
    connected.reserve(clients);
    const std::string login = frontend::startup_message({{"user", "trusty"}});
    // Connecting and reading are separate passes, so all clients are open together before the
    // first answer is read. A single loop would still pass if the server handled them one after
    // another.
    for (std::size_t i = 0; i < clients; ++i) {
        auto client = RawClient::tcp(port);
        ASSERT_TRUE(client) << "connection " << i;
        ASSERT_TRUE(client->send(login));
        connected.push_back(std::move(*client));
    }
    std::set<std::pair<std::int32_t, std::int32_t>> keys;
    for (std::size_t i = 0; i < clients; ++i) {
        const std::string closing = connected[i].receive(trust_closing_size);
        ASSERT_EQ(closing.size(), trust_closing_size) << "client " << i;
        ASSERT_EQ(closing.back(), 'I');
        // BackendKeyData starts after 9 + 26 = 35 bytes. Its type byte and 4-byte length come
        // first, so the process id is at 35 + 5 = 40 and the secret key at 35 + 9 = 44.
        keys.insert({be32(closing, 35 + 5), be32(closing, 35 + 9)});
    }
    EXPECT_EQ(keys.size(), clients);  // every session its own cancel key
    EXPECT_EQ(context_->cancel_registry->size(), clients);
    connected.clear();
    // The server notices the closed connections in its own time, so the registry is polled. The
    // check after it repeats the comparison to report the remaining count if the wait ran out.
    testkit::wait_for([&] { return context_->cancel_registry->size() == 0; }, 10s);
    EXPECT_EQ(context_->cancel_registry->size(), 0u);
}

TEST_F(FrontEnd, ACancelRequestReachesTheSessionThatOwnsTheKey) {
    settings_.relay = cancel_reporting_relay;
    const std::uint16_t port = start_tcp();
    auto first = RawClient::tcp(port);
    auto second = RawClient::tcp(port);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->send(frontend::startup_message({{"user", "trusty"}})));
    ASSERT_TRUE(second->send(frontend::startup_message({{"user", "trusty"}})));
    const std::string first_closing = first->receive(trust_closing_size);
    const std::string second_closing = second->receive(trust_closing_size);
    ASSERT_EQ(first_closing.size(), trust_closing_size);
    ASSERT_EQ(second_closing.size(), trust_closing_size);
    const std::int32_t pid = be32(second_closing, 40);
    const std::int32_t key = be32(second_closing, 44);

    // A pair that differs in the secret key reaches nobody.
    auto wrong = RawClient::tcp(port);
    // Flipping the lowest bit always gives a different key, 6 becoming 7 for example, while the
    // process id stays that of a live session. Only the secret half can be the reason for the
    // refusal.
    ASSERT_TRUE(wrong && wrong->send(frontend::cancel_request(pid, key ^ 1)));
    EXPECT_TRUE(wrong->at_end());

    auto canceller = RawClient::tcp(port);
    ASSERT_TRUE(canceller && canceller->send(frontend::cancel_request(pid, key)));
    EXPECT_TRUE(canceller->at_end());  // closed without a reply
    const std::string cancelled = backend::error_response("ERROR", "57014", "canceling statement due to user request");
    EXPECT_EQ(second->receive(cancelled.size()), cancelled);
    // Silence can be shown only by waiting, so the limit is cut from 10 s to keep the test short.
    first->set_read_limit(300ms);
    EXPECT_EQ(first->receive(1), "");  // the other session heard nothing
    EXPECT_TRUE(logs_.contains("but we don't have such a transmission"));

    // A pair reserved by a session still in its start-up has no sender yet.
    const handshake::CancelKey starting{pid ^ 1, key};
    // Reserving a key by hand imitates a session that has its key but no running relay yet. The
    // changed process id keeps it apart from the second session's entry, and since no session owns
    // it, the test releases it at the end.
    ASSERT_TRUE(context_->cancel_registry->reserve(starting));
    auto early = RawClient::tcp(port);
    ASSERT_TRUE(early && early->send(frontend::cancel_request(starting.process_id, starting.secret_key)));
    EXPECT_TRUE(early->at_end());
    testkit::wait_for([&] { return logs_.contains("but we haven't registered it yet"); });
    EXPECT_TRUE(
        logs_.contains(fmt::format("Cancel request for pid {} key {} received, but we haven't registered it yet",
                                   starting.process_id, starting.secret_key)));
    context_->cancel_registry->release(starting);
}

TEST_F(FrontEnd, ACancelForASessionWithOneAlreadyPendingIsDropped) {
    settings_.relay = counting_relay;
    const std::uint16_t port = start_tcp();
    auto client = RawClient::tcp(port);
    ASSERT_TRUE(client && client->send(frontend::startup_message({{"user", "trusty"}})));
    const std::string closing = client->receive(trust_closing_size);
    ASSERT_EQ(closing.size(), trust_closing_size);
    for (int i = 0; i < 2; ++i) {
        auto canceller = RawClient::tcp(port);
        ASSERT_TRUE(canceller && canceller->send(frontend::cancel_request(be32(closing, 40), be32(closing, 44))));
        // Waiting for the close puts the steps in order: the first request is finished before the
        // second is sent, and both before the Query that starts the count.
        EXPECT_TRUE(canceller->at_end());  // neither waits with its connection open
    }
    ASSERT_TRUE(client->send(frontend::query("select")));
    const std::string expected = backend::row_description({"signals"}) + backend::data_row({"1"});
    // Two requests were sent but one signal is found, since the second met one still waiting. Only
    // the start of the reply is compared; the CommandComplete and ReadyForQuery after it are not
    // read.
    EXPECT_EQ(client->receive(expected.size()), expected);
}

TEST_F(FrontEnd, ShutdownInterruptsARelayAndClosesItsClient) {
    settings_.relay = silent_relay;
    const std::uint16_t port = start_tcp();
    auto client = RawClient::tcp(port);
    ASSERT_TRUE(client && client->send(frontend::startup_message({{"user", "trusty"}})));
    ASSERT_EQ(client->receive(trust_closing_size).size(), trust_closing_size);
    // The relay is waiting for a client that sends nothing, so it can end here only by being
    // interrupted.
    stop();
    EXPECT_TRUE(client->at_end());
    testkit::wait_for([&] { return context_->cancel_registry->size() == 0; });
    EXPECT_EQ(context_->cancel_registry->size(), 0u);
    EXPECT_TRUE(logs_.contains("Interrupting the relay process since abort has been requested"));
    EXPECT_TRUE(logs_.contains("Stop accepting new clients"));
}

TEST_F(FrontEnd, TheAcceptGateHoldsClientsBackUntilABackendIsThere) {
    settings_.accept_clients_no_backends = false;
    const std::uint16_t port = testkit::free_loopback_port();
    start(config::TcpListen{"127.0.0.1:" + std::to_string(port)});
    testkit::wait_for([&] { return logs_.contains("Stop accepting new clients due to lack"); });
    // The kernel completes the connection for a listening socket even if the server does not
    // accept it. Connecting and sending therefore succeed while the gate is shut, and only the
    // missing answer shows that it is.
    auto client = RawClient::tcp(port);  // waits in the listen queue
    ASSERT_TRUE(client && client->send(frontend::startup_message({{"user", "trusty"}})));
    client->set_read_limit(1500ms);
    EXPECT_EQ(client->receive(1), "");
    // Stands in for a backend becoming available. The client that has been waiting is then served
    // on the same connection, without connecting again.
    settings_.pool.availability_flag()->store(true);
    client->set_read_limit(10s);
    EXPECT_EQ(client->receive(trust_closing_size).size(), trust_closing_size);
    // Closing and opening the gate are each logged once, although it stayed shut for at least the
    // 1.5 s that the client waited.
    EXPECT_EQ(logs_.count_containing("Stop accepting new clients due to lack of available backends"), 1u);
    EXPECT_EQ(logs_.count_containing("Resuming accepting new clients"), 1u);
}

TEST_F(FrontEnd, AReloadToABusyAddressKeepsTheOldListener) {
    const std::uint16_t port = start_tcp();
    const std::uint16_t busy = testkit::free_loopback_port();
    // Held by someone else.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(busy);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    ASSERT_TRUE(parameters_->try_send(reload_update(busy, true)));
    // The update is reported even though its address could not be bound, so this line marks the
    // end of the attempt and the next check looks for the bind failure.
    testkit::wait_for([&] { return logs_.contains("Incoming parameters updated"); });
    EXPECT_TRUE(logs_.contains("Can't bind to 127.0.0.1:" + std::to_string(busy)));
    auto [status, output] = psql(tcp_conninfo(port, "trusty", "trusty") + " sslmode=disable");
    EXPECT_EQ(status, 0) << output;
    ::close(holder);
}

// A reload to a free address serves there and closes the old listener; a
// reload that keeps the address keeps its listener (binding it again while
// open would fail), so a client waiting in its queue is served after it. The
// accept gate keeps that client in the queue until both reloads are done.
TEST_F(FrontEnd, AReloadMovesToANewAddressAndAnUnchangedOneKeepsItsListener) {
    settings_.accept_clients_no_backends = false;
    const std::uint16_t old_port = testkit::free_loopback_port();
    const std::uint16_t new_port = testkit::free_loopback_port();
    start(config::TcpListen{"127.0.0.1:" + std::to_string(old_port)});
    // Log lines accumulate, so updates is the total expected so far: 1 after the first reload, 2
    // after the second. Waiting for it also makes sure that the one-place channel is free for the
    // next update.
    const auto reload_to = [&](std::uint16_t port, std::size_t updates) {
        ASSERT_TRUE(parameters_->try_send(reload_update(port, false)));
        testkit::wait_for([&] { return logs_.count_containing("Incoming parameters updated") >= updates; });
        ASSERT_EQ(logs_.count_containing("Incoming parameters updated"), updates);
    };
    ASSERT_TRUE(wait_tcp(old_port));
    reload_to(new_port, 1);
    // The connection is refused because the old listener is closed, not merely left unserved: with
    // the gate shut, an open listener would still let a client connect.
    EXPECT_FALSE(RawClient::tcp(old_port).has_value());
    auto queued = RawClient::tcp(new_port);
    ASSERT_TRUE(queued && queued->send(frontend::startup_message({{"user", "trusty"}})));
    reload_to(new_port, 2);
    EXPECT_FALSE(logs_.contains("Can't bind"));
    settings_.pool.availability_flag()->store(true);
    EXPECT_EQ(queued->receive(trust_closing_size).size(), trust_closing_size);
    auto [status, output] = psql(tcp_conninfo(new_port, "trusty", "trusty") + " sslmode=disable");
    EXPECT_EQ(status, 0) << output;
}

struct PolicyCase {
    int error;
    const char* expected;  // "again", "after", "fatal"
};

TEST(AcceptErrorPolicy, SortsAcceptFailures) {
    // Failures of a single connection are retried at once, exhausted descriptors or memory after a
    // pause, and errors that point at the listening socket or its permissions end the accepting.
    const std::vector<PolicyCase> cases{{ECONNREFUSED, "again"}, {ECONNRESET, "again"}, {ECONNABORTED, "again"},
                                        {EPIPE, "again"},        {EINTR, "again"},      {EPERM, "again"},
                                        {EACCES, "fatal"},       {EINVAL, "fatal"},     {EMFILE, "after"},
                                        {ENFILE, "after"},       {ENOBUFS, "after"},    {ENOMEM, "after"}};
    for (const auto& c : cases) {
        const auto decision = accept_error_policy(boost::system::error_code(c.error, boost::system::system_category()));
        const char* got = std::holds_alternative<AcceptAgain>(decision)   ? "again"
                          : std::holds_alternative<AcceptAfter>(decision) ? "after"
                                                                          : "fatal";
        EXPECT_STREQ(got, c.expected) << std::strerror(c.error);
        if (const auto* after = std::get_if<AcceptAfter>(&decision)) {
            // The pause keeps the accept loop from spinning while descriptors or memory are short,
            // as the same call would probably fail again at once.
            EXPECT_EQ(after->pause, 100ms);
        }
        if (const auto* fatal = std::get_if<AcceptFatal>(&decision)) {
            EXPECT_EQ(fatal->error.message(), "Accepting connection");
            ASSERT_NE(fatal->error.source(), nullptr);
            // The outer message is fixed and the system error is kept as its source. rfind() from
            // position 0 can match only at the start, so this tests the prefix and leaves the
            // system's wording open.
            EXPECT_EQ(fatal->error.source()->message().rfind("Connection accept error: ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace tyrn::incoming_helper
