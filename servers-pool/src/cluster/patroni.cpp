// Patroni primary discovery over the nodes' REST APIs, and the watch task that follows the primary.
#include "servers_pool/cluster/patroni.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/time.hpp"

namespace servers_pool::cluster {

namespace {

// Finds the Patroni primary by asking the configured nodes in parallel, then follows the one
// found. find_patroni_master makes one round, discover_patroni_master repeats rounds until one
// succeeds, and start_master_watch spawns a task that keeps checking the chosen node. That task
// shares nothing with its caller but a watch channel: an emptied value means the primary is lost,
// and the receivers going away ends the task. Both the rounds and the watch judge a node through
// check_is_master.
constexpr const char* log_target = "servers_pool::cluster::patroni";

// The log line in start_master_watch spells this wait out as "1s"; change the two together.
constexpr std::chrono::seconds client_retry_wait{1};

// For the log only: an error chain when no status came, otherwise the verdict.
std::string check_text(const MasterCheck& check) {
    if (!check.status) {
        return fmt::format("error: {}", errors::ErrorChain{check.status.error()});
    }
    return check.is_master() ? "true" : "false";
}

// The watch: checks at every tick until a check fails or says no, or every
// receiver is gone.
boost::asio::awaitable<void> patroni_master_watch(HttpClient client, config::PatroniNode node,
                                                  std::chrono::nanoseconds interval, MasterWatchSender sender) {
    runtime::Interval ticks(interval);
    for (;;) {
        // Waits for the next tick or for the last receiver to go, so an unwanted watch ends
        // without waiting out its interval.
        auto event = co_await runtime::select(ticks, sender.closed_source());
        if (event.index() == 1) {
            co_return;
        }
        MasterCheck check = co_await check_is_master(client, node);
        if (check.is_master()) {
            continue;
        }
        // A clear no and a failed request differ only in the log. Either one ends the watch at the
        // first occurrence, without a second try.
        if (check.status) {
            TYRN_LOG_WARN(log_target, "{} is no longer a master", node.dbms_address);
        } else {
            TYRN_LOG_WARN(log_target, "Unable to check if a node is a master: {}",
                          errors::ErrorChain{check.status.error()});
        }
        // Has to come before the sender goes: DownReceiver reads the emptied value as Down,
        // whereas a channel that merely closed would be reported as Closed.
        sender.send_replace(std::nullopt);
        co_return;
    }
}

}  // namespace

std::string PatroniDiscoveryError::message() const {
    switch (kind()) {
        case Kind::HttpClient: return "Unable to prepare an http client";
        case Kind::TaskFailed: return "A spawned task failed to execute to completion";
        case Kind::TwoMasters: return "At least two masters detected";
        case Kind::NoMaster: return "No master found";
    }
    return {};
}

boost::asio::awaitable<MasterCheck> check_is_master(HttpClient client, config::PatroniNode node) {
    // Resolved before the node is moved into the check, since the URL comes from that node.
    auto url = node.rest_url.join(config::primary_endpoint);
    // The zero status only fills the field; both branches below replace it.
    MasterCheck check{std::move(node), 0u};
    if (!url) {
        // Verified settings make the resolution succeed.
        check.status = std::unexpected(
            HttpRequestError(http_request_error::InvalidUrl{check.node.rest_url.text(), std::move(url).error()}));
    } else {
        const std::string text(url->buffer());
        check.status = co_await client.get_status(std::move(*url));
        if (check.status) {
            TYRN_LOG_DEBUG(log_target, "{}: status {}", text, *check.status);
        }
    }
    TYRN_LOG_DEBUG(log_target, "{} master check: status {}", check.node.dbms_address, check_text(check));
    co_return check;
}

boost::asio::awaitable<errors::Result<config::PatroniNode, PatroniDiscoveryError>> find_patroni_master(
    config::PatroniCluster cluster) {
    using Failed = std::unexpected<PatroniDiscoveryError>;
    // The limit holds for each node's check, not for the round. As the checks run side by side, a
    // silent node costs the round about one limit.
    auto client = HttpClient::build(cluster.single_try_timeout.to_nanoseconds());
    if (!client) {
        co_return Failed(patroni_discovery_error::HttpClient{std::move(client).error()});
    }
    // Dropping the set (an early end) cancels the checks still running.
    runtime::TaskSet<MasterCheck> checks;
    for (const config::PatroniNode& node : cluster.nodes) {
        // Each task gets copies of the client and the node, so nothing in it refers to the loop
        // variable.
        checks.spawn([client = *client, node]() { return check_is_master(client, node); });
    }
    std::optional<config::PatroniNode> primary;
    // Results come in the order they finish. One yes does not end the round, because a later yes
    // must still be noticed: if one node confirms after 10 ms and another is silent, the answer
    // waits for the silent one to time out.
    while (auto finished = co_await checks.join_next()) {
        if (!*finished) {
            co_return Failed(patroni_discovery_error::TaskFailed{std::move(*finished).error()});
        }
        MasterCheck& check = **finished;
        // An unreachable node does not spoil the round; it just cannot be the primary this time.
        if (!check.status) {
            TYRN_LOG_WARN(log_target, "Node {} is-master check terminated with an error: {}", check.node.dbms_address,
                          errors::ErrorChain{check.status.error()});
            continue;
        }
        if (!check.is_master()) {
            continue;
        }
        // Picking one of two would be a guess, so the round fails and discover_patroni_master asks
        // again.
        if (primary) {
            co_return Failed(patroni_discovery_error::TwoMasters{});
        }
        primary = std::move(check.node);
    }
    if (!primary) {
        co_return Failed(patroni_discovery_error::NoMaster{});
    }
    co_return std::move(*primary);
}

boost::asio::awaitable<config::PatroniNode> discover_patroni_master(config::PatroniCluster cluster) {
    const auto pause = cluster.single_try_timeout.to_nanoseconds();
    for (;;) {
        const runtime::Instant started = runtime::Clock::now();
        auto attempt = co_await find_patroni_master(cluster);
        if (attempt) {
            co_return std::move(*attempt);
        }
        TYRN_LOG_WARN(log_target, "Unable to find the master yet: {}", errors::ErrorChain{attempt.error()});
        // Counted from the start of the round: with a 5 second limit, a round that failed after 1
        // second is followed by a 4 second wait, and one that took longer by none.
        co_await runtime::sleep_until(started + pause);
    }
}

boost::asio::awaitable<MasterWatchStarted> start_master_watch(config::PatroniNode primary,
                                                              config_reader::Duration interval) {
    const std::chrono::nanoseconds period = interval.to_nanoseconds();
    std::optional<HttpClient> client;
    for (;;) {
        // Half the interval, so that a check ends before the next tick is due: a 10 second
        // interval gives each request 5 seconds.
        auto built = HttpClient::build(period / 2);
        if (built) {
            client.emplace(std::move(*built));
            break;
        }
        TYRN_LOG_ERROR(log_target, "Unable to initialize a web client; make another attempt in {}: {}", "1s",
                       errors::ErrorChain{built.error()});
        co_await runtime::sleep(client_retry_wait);
    }
    // Copied before the node moves into the watch task, for the channel and the result.
    server::Address address = primary.dbms_address;
    // The channel starts with the primary's address, the value DownReceiver compares against; an
    // empty start would look like a lost primary at once.
    auto [sender, receiver] = runtime::watch::channel<MasterWatchValue>(address);
    // Detached: the task ends on a lost primary or when every receiver is gone.
    runtime::spawn(patroni_master_watch(std::move(*client), std::move(primary), period, std::move(sender)));
    MasterWatchStarted started{address, DownReceiver(address, std::move(receiver))};
    co_return started;
}

}  // namespace servers_pool::cluster
