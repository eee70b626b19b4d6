#pragma once
// The pool's side of a vintrel cluster: joining it as a listening member and
// what the join hands the pool to follow the cluster with.
//
//   auto handle = co_await vintrel_init(settings);   // VintrelHandle or VintrelError
//   DownReceiver down(handle->primary, std::move(handle->primary_receiver));
//   co_await runtime::select(..., handle->replica_receiver, handle->readonly_receiver);
//   handle->commands.send(kolda::cluster::NodeCommand{...stop...});   // before joining again
//
// After a successful join a watch task of its own follows the cluster and is
// the only writer of the three watches; it closes all three when the
// membership ends (the node stopped, left or was removed), which is how the
// pool learns that it has to join again.

#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "kolda/init/errors.hpp"
#include "kolda/rest/client_error.hpp"
#include "kolda/state/commands.hpp"
#include "kolda/state/types.hpp"
#include "runtime/watch.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/config/vintrel.hpp"
#include "servers_pool/server/address.hpp"

namespace servers_pool::cluster {

// Database addresses of the replicas, as the watch task publishes them.
using VintrelReplicaSet = std::unordered_set<server::Address>;
using ReplicaWatchSender = runtime::watch::Sender<VintrelReplicaSet>;
using ReplicaWatchReceiver = runtime::watch::Receiver<VintrelReplicaSet>;

// The cluster's read-only statement hashes (signed, as the REST API writes them).
using ReadonlySet = kolda::state::ReadonlyHashes;
using ReadonlyWatchSender = runtime::watch::Sender<ReadonlySet>;
using ReadonlyWatchReceiver = runtime::watch::Receiver<ReadonlySet>;

// What a successful join gives the pool. Dropping it drops the receivers and
// the pool's command sender.
struct VintrelHandle {
    std::optional<server::Address> primary;  // the leader's database address when the join ended
    MasterWatchReceiver primary_receiver;    // every later change of primary; nothing = none known
    ReplicaWatchReceiver replica_receiver;
    ReadonlySet readonly;                     // the list as fetched by the join
    ReadonlyWatchReceiver readonly_receiver;  // later lists, notified only when the set changed
    kolda::cluster::CommandSender commands;   // keeps the consensus node running
};

namespace vintrel_error_variants {
struct Init {  // "error initializing vintrel"
    kolda::init::Error source;
};
struct GetReadonlyStatements {  // "error taking readonly statements"
    kolda::rest::client::Error source;
};
enum class Kind { Init, GetReadonlyStatements };
}  // namespace vintrel_error_variants

class VintrelError final
    : public errors::VariantError<vintrel_error_variants::Kind, vintrel_error_variants::Init,
                                  vintrel_error_variants::GetReadonlyStatements> {
public:
    using VariantError::VariantError;
    std::string message() const override {
        return kind() == Kind::Init ? "error initializing vintrel" : "error taking readonly statements";
    }
};

// Joins the cluster with `settings` (read, never changed) and starts the
// watch task. Waits for as long as the cluster stays silent.
boost::asio::awaitable<errors::Result<VintrelHandle, VintrelError>> vintrel_init(const config::VintrelConfig& settings);

}  // namespace servers_pool::cluster
