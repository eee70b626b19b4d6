#pragma once
// The Patroni side of a cluster: finding the primary by asking every node's
// REST API ("primary" resolved against its `rest_url`: status 200 means
// primary), and watching the primary once it is known.
//
//   config::PatroniNode primary = co_await discover_patroni_master(cluster);   // retries until found
//   auto watched = co_await start_master_watch(primary, cluster.master_check_interval);
//   watched.down.wait_master_down();   // the primary stopped being one
//
// Log target `servers_pool::cluster::patroni`. The settings must have passed
// `config::verify_patroni_cluster`, which makes every node's URL resolvable.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "config_reader/duration.hpp"
#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "runtime/task.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/http_client.hpp"
#include "servers_pool/config/patroni.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

namespace patroni_discovery_error {
struct HttpClient {
    HttpClientError source;
};
struct TaskFailed {
    runtime::JoinError source;
};
struct TwoMasters {};
struct NoMaster {};
}  // namespace patroni_discovery_error

enum class PatroniDiscoveryErrorKind { HttpClient, TaskFailed, TwoMasters, NoMaster };

// Why one discovery attempt found no primary.
class PatroniDiscoveryError final
    : public errors::VariantError<PatroniDiscoveryErrorKind, patroni_discovery_error::HttpClient,
                                  patroni_discovery_error::TaskFailed, patroni_discovery_error::TwoMasters,
                                  patroni_discovery_error::NoMaster> {
public:
    using VariantError::VariantError;
    // "Unable to prepare an http client", "A spawned task failed to execute
    // to completion", "At least two masters detected", "No master found".
    std::string message() const override;
};

// One node's primary check: the answer's status code or the request error.
struct MasterCheck {
    config::PatroniNode node;
    errors::Result<unsigned, HttpRequestError> status;

    bool is_master() const { return status && *status == 200; }
};

// GET on the node's primary endpoint with `client`; debug logs the status
// and the outcome. A request error is returned, not logged.
boost::asio::awaitable<MasterCheck> check_is_master(HttpClient client, config::PatroniNode node);

// One attempt: every node checked at once, each as a task, under
// `single_try_timeout`. The one node that answered 200, or why there is none.
boost::asio::awaitable<errors::Result<config::PatroniNode, PatroniDiscoveryError>> find_patroni_master(
    config::PatroniCluster cluster);

// Attempts until one finds the primary; a failed attempt is logged ("Unable
// to find the master yet: {}") and the next one starts `single_try_timeout`
// after the failed one started.
boost::asio::awaitable<config::PatroniNode> discover_patroni_master(config::PatroniCluster cluster);

struct MasterWatchStarted {
    server::Address primary;  // the node's `dbms_address`
    DownReceiver down;        // holds `primary`; dropping it ends the watch task
};

// Starts the watch task over `primary`: a check at once, then one every
// `interval`, each bounded by half of it; the first failed or negative
// check publishes the loss and ends the task. Retries building the web
// client every second until it succeeds.
boost::asio::awaitable<MasterWatchStarted> start_master_watch(config::PatroniNode primary,
                                                              config_reader::Duration interval);

}  // namespace servers_pool::cluster
