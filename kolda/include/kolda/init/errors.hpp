#pragma once
// The errors of joining a vintrel cluster: `DiscoveryError` (the hello
// exchange) and `Error` (the whole join). Header-only.
//
// Besides the three kinds every join reports (a REST call, the hello
// exchange, a removed node), a join fails when a database node holds our
// address and no pooler node does (taking its id would make us that
// database node in the cluster), and when the cluster's answer is no record
// a listener can start from.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "kolda/rest/client_error.hpp"
#include "kolda/udp/errors.hpp"

namespace kolda::init {

namespace discovery_error_variants {
struct ConfigError {  // the hello socket cannot be made
    udp::UdpConfigError source;
};
struct UdpSend {  // sending the hello failed
    errors::IoError source;
};
enum class Kind { ConfigError, UdpSend };
}  // namespace discovery_error_variants

class DiscoveryError final
    : public errors::VariantError<discovery_error_variants::Kind, discovery_error_variants::ConfigError,
                                  discovery_error_variants::UdpSend> {
public:
    using VariantError::VariantError;
    std::string message() const override {
        return kind() == Kind::ConfigError ? "error initializing udp socket" : "udp error, while sending hello";
    }
    std::string variant_name() const { return kind() == Kind::ConfigError ? "ConfigError" : "UdpSend"; }
    std::string description() const { return "DiscoveryError :: " + variant_name(); }
};

namespace error_variants {
struct Api {  // a REST call failed
    rest::client::Error source;
};
struct Discovery {  // the hello exchange failed
    DiscoveryError source;
};
struct Stopped {};              // our node was removed from the cluster and stopped
struct AddressOfDatabaseNode {  // only a database node has our address
    connection::IpAddress ip;
    state::NodeId node;
};
struct Start {  // the join record cannot start a listener (the consensus core's reason)
    errors::BoxedError source;
};
enum class Kind { Api, Discovery, Stopped, AddressOfDatabaseNode, Start };
}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::Api, error_variants::Discovery,
                                  error_variants::Stopped, error_variants::AddressOfDatabaseNode,
                                  error_variants::Start> {
public:
    using VariantError::VariantError;
    std::string message() const override {
        if (const auto* taken = get_if<error_variants::AddressOfDatabaseNode>()) {
            return fmt::format(
                "our address {} belongs to database node@{} in the cluster map, and no tyrn node has it: give tyrn "
                "an address of its own",
                taken->ip.to_string(), taken->node.value);
        }
        static constexpr const char* texts[] = {"unexpected rest api error", "cannot get cluster map",
                                                "node removed from cluster and stopped", "",
                                                "cannot start the cluster node from the cluster's answer"};
        return texts[variant().index()];
    }
    std::string variant_name() const {
        static constexpr const char* names[] = {"Api", "Discovery", "Stopped", "AddressOfDatabaseNode", "Start"};
        return names[variant().index()];
    }
    std::string description() const { return "Error :: " + variant_name(); }
};

}  // namespace kolda::init
