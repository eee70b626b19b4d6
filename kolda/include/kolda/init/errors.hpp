#pragma once
// The errors of joining a vintrel cluster: `DiscoveryError` (the hello
// exchange) and `Error` (the whole join). Header-only.

#include <string>
#include <variant>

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
struct Stopped {};  // our node was removed from the cluster and stopped
enum class Kind { Api, Discovery, Stopped };
}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::Api, error_variants::Discovery,
                                  error_variants::Stopped> {
public:
    using VariantError::VariantError;
    std::string message() const override {
        static constexpr const char* texts[] = {"unexpected rest api error", "cannot get cluster map",
                                                "node removed from cluster and stopped"};
        return texts[variant().index()];
    }
    std::string variant_name() const {
        static constexpr const char* names[] = {"Api", "Discovery", "Stopped"};
        return names[variant().index()];
    }
    std::string description() const { return "InitError :: " + variant_name(); }
};

}  // namespace kolda::init
