#pragma once
// Where the system keeps its trusted certificates: a bundle file and a
// certificate directory, from SSL_CERT_FILE / SSL_CERT_DIR or found in the
// usual system locations.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace servers_pool::config::tls {

struct TrustedLocations {
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    bool operator==(const TrustedLocations&) const = default;
};

// The directories tried, in order, when the environment leaves a location unknown.
std::span<const std::string_view> system_certificate_directories();

// Looks up an environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// One probe: SSL_CERT_FILE and SSL_CERT_DIR where they name existing paths,
// then `directories` in order for what is still missing.
TrustedLocations probe_trusted_locations(const EnvironmentLookup& environment,
                                         std::span<const std::string_view> directories);

// The process's probe: done at the first call, from the real environment and
// the system directories, and reused afterwards. Safe from several threads.
const TrustedLocations& trusted_locations();

}  // namespace servers_pool::config::tls
