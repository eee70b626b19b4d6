// What the built tyrn answers a client's start-up and its first messages,
// case by case, beside what the test kit's PostgreSQL answers the very same
// bytes: both must give the pinned answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit/pg_messages.hpp"
#include "testkit/pooler.hpp"
#include "testkit/loopback_client.hpp"
#include "testkit/ports.hpp"
#include "testkit/postgres_env.hpp"
#include "testkit/require.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Parameters = std::vector<std::pair<std::string, std::string>>;
namespace frontend = testkit::frontend;

// Covers one whole conversation, from the first bytes sent until the peer closes.
constexpr auto exchange_limit = 10s;
// How long each test waits for tyrn to log that it accepts clients.
constexpr auto ready_limit = 20s;

// Sends `first`; once `trigger` has arrived sends `then`; reads until the
// peer closes. Fails the test, returning what came, when the limit passes.
std::string exchange(std::uint16_t port, const std::string& first, const std::string& trigger,
                     const std::string& then) {
    const auto connected = testkit::connect_loopback(port);
    if (!connected) {
        ADD_FAILURE() << "no connection to port " << port;
        return {};
    }
    const int fd = *connected;
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a closed
    // connection into an error, where SIGPIPE would end the test program. An error is not reported
    // here: it shows in the answer that is read afterwards.
    const auto send_all = [fd](const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    };
    send_all(first);
    // With nothing to send later, the trigger is ignored. Cases that are refused at start-up leave
    // both empty.
    bool answered = then.empty();
    std::string received;
    // One deadline for all reads, so a peer that keeps sending small pieces cannot prolong the
    // exchange.
    const auto deadline = Clock::now() + exchange_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The remaining time is checked before poll sees it, because a negative timeout would make
        // poll wait without end.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            ADD_FAILURE() << "port " << port << " did not close within the limit";
            break;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // An orderly close and a reset both end the exchange, and what arrived before them is
        // returned.
        if (n <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
        // Searches everything received so far, since TCP may split the trigger over two reads.
        // `answered` makes sure that `then` is sent only once.
        if (!answered && received.find(trigger) != std::string::npos) {
            answered = true;
            send_all(then);
        }
    }
    ::close(fd);
    return received;
}

// Reads a big-endian number, the byte order of PostgreSQL messages: 0 0 0 5 gives 5. The cast to
// unsigned char keeps bytes above 127 from being sign-extended. The caller must make sure that
// four bytes are there.
std::int32_t int32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return static_cast<std::int32_t>(value);
}

// The answer in a form that two servers share: ParameterStatus left out
// (every server reports its own), an ErrorResponse by its severity, code
// and message (the server's source position is its own), an authentication
// request by its code, NegotiateProtocolVersion and the old-style error
// whole.
std::string normalised(const std::string& bytes) {
    std::string text;
    std::size_t at = 0;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    while (at < bytes.size()) {
        const char type = bytes[at];
        // The old-style error has no length, only text up to a zero byte. It must be recognised
        // before the length is read, or "FATA" would be taken for one. Nothing is parsed after it.
        if (type == 'E' && bytes.compare(at + 1, 6, "FATAL:") == 0) {
            add("old[" + std::string(bytes.c_str() + at + 1) + "]");
            break;
        }
        if (at + 5 > bytes.size()) {
            add("<truncated>");
            break;
        }
        const std::size_t length = static_cast<std::size_t>(int32_at(bytes, at + 1));
        // A length below 4 could not even count itself, and would make the subtraction below wrap
        // around. One that reaches past the end means that the connection closed inside a message.
        // The marker matches no pinned answer, so the case fails.
        if (length < 4 || at + 1 + length > bytes.size()) {
            add("<truncated>");
            break;
        }
        const std::string body = bytes.substr(at + 5, length - 4);
        // Moved on before the switch, so every kind of message, even one that adds nothing, leads
        // to the next.
        at += 1 + length;
        switch (type) {
            case 'S': break;
            case 'K': add("K"); break;
            case 'Z': add("Z(" + body + ")"); break;
            case 'R': add("R(" + std::to_string(int32_at(body, 0)) + ")"); break;
            case 'v': {
                std::string options;
                // The body holds the version, the number of options not recognised, and then their
                // names, each ended by a zero byte. The names start at offset 8, and the added 1
                // steps over the terminator.
                for (std::size_t p = 8; p < body.size(); p += std::strlen(body.c_str() + p) + 1) {
                    options += (options.empty() ? "" : ",") + std::string(body.c_str() + p);
                }
                add("v(" + std::to_string(int32_at(body, 0)) + "," + std::to_string(int32_at(body, 4)) + "," + options +
                    ")");
                break;
            }
            case 'E': {
                std::string severity, code, message;
                // Each field is a one-byte code and a zero-terminated value, and a lone zero byte
                // ends the list. The strlen at `p` includes the code, so adding 1 lands on the
                // next field. Codes other than S, C and M are passed over.
                for (std::size_t p = 0; p < body.size() && body[p] != '\0'; p += std::strlen(body.c_str() + p) + 1) {
                    const std::string value(body.c_str() + p + 1);
                    if (body[p] == 'S') severity = value;
                    if (body[p] == 'C') code = value;
                    if (body[p] == 'M') message = value;
                }
                add("E(" + severity + "," + code + "," + message + ")");
                break;
            }
            // Other messages appear by their type byte alone, so an unexpected one still changes
            // the text and fails the comparison.
            default: add(std::string(1, type)); break;
        }
    }
    return text;
}

struct AnswerCase {
    const char* name;
    std::string first;    // the start-up the client sends
    std::string trigger;  // once this has arrived ...
    std::string then;     // ... the client sends this
    std::string answer;   // what both servers give, normalised
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// The test kit's users and database (pg-start), the same for both servers.
const std::string trust_user = "tyrn_trust";
const std::string scram_user = "tyrn_scram";
const std::string database = "tyrn_test";
// ReadyForQuery with status I, idle. The explicit size is needed because a string built from the
// pointer alone would stop at the first zero byte.
const std::string ready = std::string("Z\0\0\0\5I", 6);
// The mechanism's name takes 13 bytes, its terminator one more, and the empty name that ends the
// list the last: 15.
const std::string sasl_offer = std::string("SCRAM-SHA-256\0\0", 15);
// The normalised form of a successful login: authentication accepted, the cancellation key, then
// ready and idle.
const std::string login = "R(0) K Z(I)";
const std::string no_user = "E(FATAL,28000,no PostgreSQL user name specified in startup packet)";

std::vector<AnswerCase> answer_cases() {
    const Parameters trust{{"user", trust_user}, {"database", database}};
    // Parameters that begin with _pq_. ask for protocol options. The server does not know these
    // two, so it must name both in its answer, in the order sent, and still let the client log in.
    Parameters with_options = trust;
    with_options.emplace_back("_pq_.first", "1");
    with_options.emplace_back("_pq_.second", "x");
    // A version number is the major part times 65536 plus the minor part: 196608 is 3.0, 196609 is
    // 3.1, 131072 is 2.0 and 262144 is 4.0. A higher minor version is negotiated down to 196608,
    // while another major version is refused. In unknown_message_type the byte x has the code 120,
    // the number in the error text.
    return {
        // A client that logs in leaves with Terminate, and both servers close.
        {"protocol_3_0", frontend::startup_message(trust), ready, frontend::terminate(), login},
        {"protocol_3_1", frontend::startup_message(196609, trust), ready, frontend::terminate(),
         "v(196608,0,) " + login},
        {"protocol_options", frontend::startup_message(with_options), ready, frontend::terminate(),
         "v(196608,2,_pq_.first,_pq_.second) " + login},
        {"protocol_3_2_without_user", frontend::startup_message(196610, {{"database", database}}), "", "",
         "v(196608,0,) " + no_user},
        {"without_user", frontend::startup_message({{"database", database}}), "", "", no_user},
        {"empty_user", frontend::startup_message({{"user", ""}, {"database", database}}), "", "", no_user},
        {"protocol_2_0", frontend::startup_message(131072, trust), "", "",
         "old[FATAL:  unsupported frontend protocol 2.0: server supports 3.0 to 3.0\n]"},
        {"protocol_4_0", frontend::startup_message(262144, trust), "", "",
         "E(FATAL,0A000,unsupported frontend protocol 4.0: server supports 3.0 to 3.0)"},
        {"unknown_message_type", frontend::startup_message(trust), ready, std::string("x\0\0\0\4", 5),
         login + " E(FATAL,08P01,invalid frontend message type 120)"},
        {"invalid_sasl_mechanism", frontend::startup_message({{"user", scram_user}, {"database", database}}),
         sasl_offer, frontend::sasl_initial_response("SCRAM-SHA-1", "n,,n=,r=abcdefgh"),
         "R(10) E(FATAL,08P01,client selected an invalid SASL authentication mechanism)"},
    };
}

// Each test sends the same bytes to PostgreSQL's port and to tyrn's. The state is static, so the
// start-up cost is paid once and no test may leave tyrn changed for the next.
class ProtocolAnswers : public testing::TestWithParam<AnswerCase> {
protected:
    // One tyrn serves both suites of this fixture (the table and the single
    // test); it is stopped when the program ends.
    static void SetUpTestSuite() {
        pg_ = testkit::postgres_env();
        // GoogleTest calls this once for each of the two suites. The second call finds tyrn
        // running and must not start another on the same ports.
        if (!pg_ || tyrn_) {
            return;  // without PostgreSQL each test skips or fails on its own
        }
        // The first entry has neither a password nor client_auth, so its user logs in without
        // being asked. The second uses SCRAM towards the client, which the mechanism case needs.
        // Both match how the test kit's server treats these users.
        const std::string config = "control_address: '127.0.0.1:" + std::to_string(control_port_) + "'\n" +
                                   "listening_address: '127.0.0.1:" + std::to_string(listen_port_) + "'\n" +
                                   "server:\n" + "  address: {Tcp: '" + pg_->host + ":" + std::to_string(pg_->port) +
                                   "'}\n" + "  tls_client: {no_tls: true}\n" + "  connections:\n" +
                                   "    - username: " + trust_user + "\n" + "      database: " + database + "\n" +
                                   "      backends: {initial: 1, min: 1, max: 2}\n" + "    - username: " + scram_user +
                                   "\n" + "      password: " + pg_->password + "\n" + "      database: " + database +
                                   "\n" + "      client_auth: {method: scram-sha-256}\n" +
                                   "      backends: {initial: 1, min: 1, max: 2}\n";
        tyrn_.emplace(testkit::require(testkit::Pooler::start(TYRN_BINARY, dir_->path(), config)));
    }

public:
    // Public because StopTyrnAtTheEnd, which does not derive from the fixture, calls it. It does
    // nothing if tyrn was never started, and asks for exit status 0 only if the process is still
    // running.
    static void stop_tyrn() {
        if (tyrn_ && tyrn_->process().running()) {
            EXPECT_EQ(tyrn_->stop(), std::optional<int>(0)) << tyrn_->log();
        }
        tyrn_.reset();
    }

protected:
    void SetUp() override {
        testkit::PostgresEnv env;
        // Has to come before the check of tyrn_, or a missing PostgreSQL would be reported as a
        // tyrn that did not start.
        TYRN_REQUIRE_POSTGRES(env);
        ASSERT_TRUE(tyrn_.has_value());
        // The first test may arrive before tyrn is listening. Later tests find the line already in
        // the log and go straight on.
        ASSERT_TRUE(
            tyrn_->wait_logged("Accepting remote clients at 127.0.0.1:" + std::to_string(listen_port_), 1, ready_limit))
            << tyrn_->log();
    }

    static inline std::optional<testkit::PostgresEnv> pg_;
    static inline std::optional<testkit::TempDir> dir_ = testkit::require(testkit::TempDir::create("tyrn-answers"));
    static inline std::uint16_t control_port_ = testkit::free_loopback_port();
    static inline std::uint16_t listen_port_ = testkit::free_loopback_port();
    static inline std::optional<testkit::Pooler> tyrn_;
};

// PostgreSQL is asked first and checked on its own. If only that check fails, the pinned answer
// does not fit the server in use; if only the second fails, tyrn differs from it.
TEST_P(ProtocolAnswers, TyrnAnswersAsThePostgreSqlServerDoes) {
    const AnswerCase& c = GetParam();
    const std::string from_server = exchange(pg_->port, c.first, c.trigger, c.then);
    EXPECT_EQ(normalised(from_server), c.answer) << "PostgreSQL itself";
    const std::string from_tyrn = exchange(listen_port_, c.first, c.trigger, c.then);
    EXPECT_EQ(normalised(from_tyrn), c.answer) << "tyrn\n" << tyrn_->log();
}

TEST_F(ProtocolAnswers, NegotiationAndRefusalsAreByteForByteThoseOfTheServer) {
    // The messages that carry no server-specific field are compared whole.
    const Parameters trust{{"user", trust_user}, {"database", database}};
    Parameters with_options = trust;
    with_options.emplace_back("_pq_.only", "1");
    const std::string negotiation = testkit::backend::negotiate_protocol_version(196608, {"_pq_.only"});
    // 196611 is version 3.3, so the newer minor version and the unknown option are both answered
    // in one message, with 3.0 and the option's name.
    const std::string start = frontend::startup_message(196611, with_options);
    const std::string from_server = exchange(pg_->port, start, ready, frontend::terminate());
    const std::string from_tyrn = exchange(listen_port_, start, ready, frontend::terminate());
    // Only the beginning is compared. The login that follows holds values of each server's own,
    // such as its parameters and the cancellation key.
    EXPECT_EQ(from_server.substr(0, negotiation.size()), negotiation);
    EXPECT_EQ(from_tyrn.substr(0, negotiation.size()), negotiation);

    // 65536 is version 1.0, which is refused with the old-style error, so there is no second
    // message to send.
    const std::string old_style = exchange(pg_->port, frontend::startup_message(65536, trust), "", "");
    EXPECT_EQ(exchange(listen_port_, frontend::startup_message(65536, trust), "", ""), old_style);
    // Comparing the two servers would also pass if both answers were empty, so the text itself is
    // pinned. The closing zero byte is added as a character, because a string made from the
    // literal leaves out its terminator.
    EXPECT_EQ(old_style,
              std::string("EFATAL:  unsupported frontend protocol 1.0: server supports 3.0 to 3.0\n") + '\0');
}

// TearDown of an environment runs once, after the last test of all suites, while GoogleTest can
// still record a failed expectation. A static object's destructor would come too late for that.
class StopTyrnAtTheEnd : public testing::Environment {
public:
    void TearDown() override { ProtocolAnswers::stop_tyrn(); }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object; the variable exists only so that the call can be made at this level.
[[maybe_unused]] testing::Environment* const stop_tyrn_at_the_end = testing::AddGlobalTestEnvironment(
    new StopTyrnAtTheEnd);

// Names each test after its case, such as protocol_3_0, instead of a number. Case names must
// therefore be unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ProtocolAnswers, testing::ValuesIn(answer_cases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
