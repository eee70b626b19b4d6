#pragma once
// The configuration file: the top-level record, loading and the whole-file check.
//
//   auto text = read_config_file(path);            // ReadConfig
//   auto config = load_config(*text);              // ParseConfig or OldFormat
//   auto checked = check_config_consistency(*config);
// Callers add "Can't load configuration file {}" around a ConfigError and
// "Configuration file {} is inconsistent" around a ConfigVerificationError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async_fixed_arena/arena_builder.hpp"
#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "config_reader/value.hpp"
#include "connection/address.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "logging/output.hpp"
#include "metrics_collector/domain_socket_address.hpp"
#include "servers_pool/back_off/back_off_config.hpp"
#include "servers_pool/config/connection.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/verification.hpp"
#include "tyrn/config/listening_address.hpp"
#include "tyrn/config/logging.hpp"
#include "tyrn/config/tls_server.hpp"

namespace tyrn::config {

enum class RelayMode { Smart = 0, Session = 1, LoadBalancer = 2 };

// "Smart", "Session", "LoadBalancer".
std::string_view relay_mode_name(RelayMode mode);

struct Config {
    ListeningAddress listening_address;
    servers_pool::config::ServerConfig server;
    connection::IpSocketAddress control_address = connection::IpSocketAddress::v4({127, 0, 0, 1}, 1512);
    servers_pool::back_off::BackOffConfig servers_retry_back_off;
    async_fixed_arena::ArenaBuilder arena;
    RelayMode relay_mode = RelayMode::Smart;
    LogLevel log_level = logging::Level::Info;
    logging::LogOutput log_output = logging::LogToStderr{};
    LogColouring log_colouring = LogColouring::Auto;
    bool log_timestamps = true;
    std::optional<metrics_collector::DomainSocketAddress> collector_address;
    config_reader::Duration client_wait_limit = config_reader::Duration::from_secs(300);
    bool accept_clients_no_backends = false;
    std::uint64_t worker_threads = 1;  // when absent: the CPUs available to the process
    std::optional<tls_server::TlsServerConfig> tls;
};

class ConfigError final : public errors::Error {
public:
    enum class Kind {
        ReadConfig,           // "Can't read config file"
        ParseConfig,          // "Can't parse config file"
        OldFormat,            // the upgrade notice with the example file
        NoPasswordForAuth,    // "Connection #{}. Authentication method ({}) requires a password, ..."
        DuplicateConnection,  // "Duplicated username ({}) and database ({}) pair encountered"
    };

    static ConfigError read_config(errors::IoError source);
    static ConfigError parse_config(config_reader::ReaderError source);
    static ConfigError old_format(std::string version);
    // `connection_number` counts the entries from 1.
    static ConfigError no_password_for_auth(std::uint64_t connection_number,
                                            servers_pool::config::ClientAuthMethod auth);
    static ConfigError duplicate_connection(std::string username, std::string database);

    Kind kind() const noexcept { return kind_; }
    const std::string& version() const noexcept { return version_; }
    std::uint64_t connection_number() const noexcept { return number_; }
    servers_pool::config::ClientAuthMethod auth() const noexcept { return auth_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& database() const noexcept { return database_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    explicit ConfigError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<errors::IoError> io_;
    std::optional<config_reader::ReaderError> reader_;
    std::string version_;   // OldFormat
    std::string username_;  // DuplicateConnection
    std::string database_;  // DuplicateConnection
    std::uint64_t number_ = 0;
    servers_pool::config::ClientAuthMethod auth_ = servers_pool::config::ClientAuthMethod::Trust;
};

class ConfigVerificationError final : public errors::Error {
public:
    enum class Kind { ServerInconsistent };  // "Server configuration is inconsistent"

    explicit ConfigVerificationError(servers_pool::config::ServerConfigVerificationError source)
        : source_(std::move(source)) {}

    Kind kind() const noexcept { return Kind::ServerInconsistent; }
    std::string message() const override { return "Server configuration is inconsistent"; }
    const errors::Error* source() const noexcept override { return &source_; }

private:
    servers_pool::config::ServerConfigVerificationError source_;
};

// The most a configuration file may hold: 64 MiB.
inline constexpr std::size_t max_config_file_size = std::size_t{64} * 1024 * 1024;

// The whole file as UTF-8 text. ReadConfig when it can't be read, is not a
// regular file (a directory fails as the system's EISDIR), holds more than
// max_config_file_size bytes or is not valid UTF-8.
errors::Result<std::string, ConfigError> read_config_file(const std::string& path);

// The document onto `Config`. When that fails and the text is an old-layout
// file, OldFormat; otherwise ParseConfig (after the old layout's error was
// written to standard error as one line). Syntax errors and repeated keys
// are ParseConfig at once.
errors::Result<Config, ConfigError> load_config(std::string_view text);

// Mapping a parsed document onto `Config` (no old-layout probe).
config_reader::ReadResult<Config> read_config(const config_reader::Value& document);

// Runs `verify_server_settings` on `server`.
errors::Result<void, ConfigVerificationError> check_config_consistency(const Config& config);

// The CPUs in the process's affinity mask, bounded by the CPU quota of the
// process's control group; else the online processors; at least 1.
std::uint64_t available_cpus();

// The tightest CPU quota, in whole CPUs (at least 1), that `cpu.max` sets on
// the group named by the "0::" line of `proc_cgroup` (the text of
// /proc/self/cgroup) or on one of its ancestors under `cgroup_root`; 0 when
// there is none.
std::uint64_t cgroup_cpu_quota(std::string_view proc_cgroup, const std::string& cgroup_root);

}  // namespace tyrn::config
