#pragma once
// One probe of one database node: log in over the PostgreSQL protocol
// without TLS and without a password, run "select 1;", and count as healthy
// when both succeed within the probe's time limit.
//
// The connection string is "host={} user={} port={} dbname={}" with the
// node's IP address and database port; a user or database name that needs
// quoting is written in single quotes, so that it survives the parse.
// A probe is bounded by the smaller of the cycle's interval and 10 s: a node
// that accepts and never answers fails its probe instead of holding the cycle.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "kolda/healthcheck/settings.hpp"
#include "kolda/state/types.hpp"
#include "pg_client/client.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/time.hpp"

namespace kolda::healthcheck {

inline constexpr std::chrono::seconds max_probe_time{10};

// What one probe reports to its cycle.
struct ProbeResult {
    state::NodeId id;
    bool success = false;
    bool asked_for_password = false;  // the node asked for authentication, which the probe never answers
};

// The variants of `ProbeError`, named again inside it.
namespace probe_error_variants {

struct Client {
    pg_client::Error source;
};
struct TimedOut {
    runtime::Duration limit;
};

enum class Kind { Client, TimedOut };

}  // namespace probe_error_variants

class ProbeError final
    : public errors::VariantError<probe_error_variants::Kind, probe_error_variants::Client,
                                  probe_error_variants::TimedOut> {
public:
    using Client = probe_error_variants::Client;
    using TimedOut = probe_error_variants::TimedOut;
    using VariantError::VariantError;

    std::string message() const override;
    // The node asked for a password (or another authentication).
    bool asked_for_password() const noexcept;
};

std::string probe_connection_string(const HealthCheckCfg& settings, const state::NodeAddress& node);

// min(interval, 10 s).
runtime::Duration probe_limit(const HealthCheckCfg& settings);

// The node must have a database port.
boost::asio::awaitable<errors::Result<void, ProbeError>> check_velk_node(std::shared_ptr<const HealthCheckCfg> settings,
                                                                         state::NodeAddress node);

// Runs the probe and sends its result; a cycle that has gone away drops it.
boost::asio::awaitable<void> healthcheck_probe_task(std::shared_ptr<const HealthCheckCfg> settings,
                                                    runtime::mpsc::Sender<ProbeResult> results,
                                                    state::NodeAddress node);

// Drives one probe connection to its end; an end with an error is logged
// ("pg-client connection error: {}", target kolda::healthcheck).
boost::asio::awaitable<void> connection_driver_task(pg_client::Connection connection);

}  // namespace kolda::healthcheck
