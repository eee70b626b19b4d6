// One probe of a database node over the project's PostgreSQL client.
#include "kolda/healthcheck/probe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "pg_wire/config.hpp"
#include "runtime/task.hpp"

namespace kolda::healthcheck {

namespace {

// Checks one database node by connecting, running a trivial query and sending the outcome to the
// cycle that asked. healthcheck_probe_task calls check_velk_node, which puts one deadline around
// connect_and_query; the connection itself runs in a separate driver task. Failures become a
// ProbeError holding a client error or a timeout, and the result sent on keeps only the success
// flag and whether a password was requested.
constexpr std::string_view log_target = "kolda::healthcheck";

using boost::asio::awaitable;
using Probe = errors::Result<void, ProbeError>;

awaitable<Probe> connect_and_query(std::string connection_string) {
    auto connected = co_await pg_client::connect(connection_string);
    if (!connected) co_return std::unexpected(ProbeError(ProbeError::Client{std::move(connected.error())}));
    // The connection starts running in its own task before the query, so the two can proceed
    // together.
    runtime::spawn(connection_driver_task(std::move(connected->connection)));
    // The client goes as this returns, whatever the outcome; its connection then ends.
    pg_client::Client client = std::move(connected->client);
    auto rows = co_await client.query("select 1;");
    if (!rows) co_return std::unexpected(ProbeError(ProbeError::Client{std::move(rows.error())}));
    co_return Probe{};
}

}  // namespace

std::string ProbeError::message() const {
    return std::visit(errors::Overloaded{
                          [](const Client&) { return std::string("database probe failed"); },
                          [](const TimedOut& e) {
                              return fmt::format(
                                  "database probe took longer than {} ms",
                                  std::chrono::duration_cast<std::chrono::milliseconds>(e.limit).count());
                          },
                      },
                      variant());
}

// A timeout holds no client error, so it gives false here.
bool ProbeError::asked_for_password() const noexcept {
    const auto* client = get_if<Client>();
    return client != nullptr && client->source.get_if<pg_client::Error::AuthenticationRequested>() != nullptr;
}

// The user and database names are quoted because they come from settings and may hold characters
// that would split the string. run_cycle starts probes only for nodes with a port, so the fallback
// 0 does not arise from there.
std::string probe_connection_string(const HealthCheckCfg& settings, const state::NodeAddress& node) {
    return fmt::format("host={} user={} port={} dbname={}", node.ip.to_string(),
                       pg_wire::quote_connection_value(settings.db_user), node.db_port.value_or(0),
                       pg_wire::quote_connection_value(settings.db_name));
}

// Probes of a cycle start together, so capping each at the interval keeps a cycle to about one
// timer period.
runtime::Duration probe_limit(const HealthCheckCfg& settings) {
    const auto interval = std::chrono::duration_cast<runtime::Duration>(settings.interval.to_nanoseconds());
    return std::min<runtime::Duration>(interval, max_probe_time);
}

awaitable<Probe> check_velk_node(std::shared_ptr<const HealthCheckCfg> settings, state::NodeAddress node) {
    const auto limit = probe_limit(*settings);
    // Fixed before connecting, so the connection and the query share one time budget.
    const auto deadline = runtime::Clock::now() + limit;
    auto probe = co_await runtime::timeout_at(deadline, connect_and_query(probe_connection_string(*settings, node)));
    // A probe cut short may also end with the error of its cancelled wait.
    if (!probe || (!*probe && runtime::Clock::now() >= deadline)) {
        co_return std::unexpected(ProbeError(ProbeError::TimedOut{limit}));
    }
    co_return std::move(*probe);
}

awaitable<void> healthcheck_probe_task(std::shared_ptr<const HealthCheckCfg> settings,
                                       runtime::mpsc::Sender<ProbeResult> results, state::NodeAddress node) {
    // Copied first, because the node is moved into the check on the next step.
    const state::NodeId id = node.id;
    auto probe = co_await check_velk_node(std::move(settings), std::move(node));
    // The error may be read only when the probe failed, which the short circuit ensures.
    const ProbeResult result{id, probe.has_value(), !probe && probe.error().asked_for_password()};
    (void)co_await results.send(result);
}

// A connection error is only logged here; the probe's outcome comes from the client's side.
awaitable<void> connection_driver_task(pg_client::Connection connection) {
    auto ended = co_await std::move(connection).run();
    if (!ended) {
        TYRN_LOG_ERROR(log_target, "pg-client connection error: {}", errors::ErrorChain{ended.error()});
    }
}

}  // namespace kolda::healthcheck
