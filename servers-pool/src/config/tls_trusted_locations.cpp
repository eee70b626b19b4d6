/*
 * Finds where the system keeps its trusted CA certificates: one bundle file and one directory of
 * certificates. Values from the environment are taken first, if the path they name exists. What is
 * still unset is then searched for in a fixed list of directories, in list order, and the first
 * hit wins. The process-wide result is computed once and shared by later callers, while the probe
 * itself takes its environment and directories as arguments and so can run on other inputs.
 */
#include "servers_pool/config/tls_trusted_locations.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace servers_pool::config::tls {

namespace {

constexpr std::array<std::string_view, 14> directories{
    "/var/ssl",         "/usr/share/ssl", "/usr/local/ssl", "/usr/local/openssl", "/usr/local/etc/openssl",
    "/usr/local/share", "/usr/lib/ssl",   "/usr/ssl",       "/etc/openssl",       "/etc/pki/ca-trust/extracted/pem",
    "/etc/pki/tls",     "/etc/ssl",       "/etc/certs",     "/opt/etc/ssl",
};

// Tried in this order inside each directory. Some names hold a subdirectory, so a bundle under
// `certs/` is found from its parent.
constexpr std::array<std::string_view, 10> bundle_names{
    "cert.pem",
    "certs.pem",
    "ca-bundle.pem",
    "cacert.pem",
    "ca-certificates.crt",
    "certs/ca-certificates.crt",
    "certs/ca-root-nss.crt",
    "certs/ca-bundle.crt",
    "CARootCertificates.pem",
    "tls-ca-bundle.pem",
};

bool path_exists(const std::filesystem::path& path) {
    // The overload with an error code does not throw on a failed lookup: a path that cannot be
    // examined, for example for lack of permission, counts as missing.
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::optional<std::string> existing_from_environment(const EnvironmentLookup& environment, std::string_view name) {
    std::optional<std::string> value = environment(name);
    // A variable naming a missing path is treated as unset, so the directory scan can still fill
    // that field.
    if (value && path_exists(*value)) {
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::span<const std::string_view> system_certificate_directories() { return directories; }

TrustedLocations probe_trusted_locations(const EnvironmentLookup& environment,
                                         std::span<const std::string_view> candidates) {
    TrustedLocations found{
        .cert_file = existing_from_environment(environment, "SSL_CERT_FILE"),
        .cert_dir = existing_from_environment(environment, "SSL_CERT_DIR"),
    };
    for (const std::string_view candidate : candidates) {
        // Both fields are filled independently, so the scan goes on until it has both or runs out
        // of candidates. The file may come from one directory and the certificate directory from a
        // later one.
        if (found.cert_file && found.cert_dir) {
            break;
        }
        const std::filesystem::path directory(candidate);
        if (!path_exists(directory)) {
            continue;
        }
        if (!found.cert_file) {
            for (const std::string_view name : bundle_names) {
                if (path_exists(directory / name)) {
                    found.cert_file = (directory / name).string();
                    break;
                }
            }
        }
        if (!found.cert_dir && path_exists(directory / "certs")) {
            found.cert_dir = (directory / "certs").string();
        }
    }
    return found;
}

const TrustedLocations& trusted_locations() {
    // Initialized on the first call, under the language's guarantee for concurrent callers. Later
    // changes to the environment are not seen.
    static const TrustedLocations probed = probe_trusted_locations(
        [](std::string_view name) -> std::optional<std::string> {
            // A string_view need not end in a null, which getenv requires, hence the temporary
            // string.
            const char* value = std::getenv(std::string(name).c_str());
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        },
        directories);
    return probed;
}

}  // namespace servers_pool::config::tls
