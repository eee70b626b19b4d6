/*
 * Reads the pooler's configuration file, turns its YAML text into a Config and works out the
 * default number of worker threads. The path is read_config_file for the checked bytes,
 * load_config for parsing, read_config for the mapping of keys, then check_config_consistency as a
 * separate step that load_config does not run. File and parse failures come back as a ConfigError
 * that keeps the underlying error as its source. When worker_threads is absent, available_cpus
 * combines the CPU affinity mask with the cgroup limits found by cgroup_cpu_quota.
 */
#include "tyrn/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"
#include "config_reader/parse.hpp"
#include "tyrn/config/arena.hpp"
#include "tyrn/config/old_layout.hpp"
#include "tyrn/config/example_config.hpp"

namespace tyrn::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// Decodes each sequence to its code point and then judges the number, because the bit patterns
// alone would let overlong forms and surrogates through. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are touched: a character cut off at the end of the
        // text would otherwise be read past its last byte.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For E2 82 AC the lead gives 2, then 2 * 64 + 2
            // = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // Each length has a smallest code point it may carry. C0 AF decodes to 0x2F, which fits in
        // one byte, so it is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate, and is
        // refused too.
        if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The position of the matched name is cast straight to RelayMode, so the order of this list must
// follow the enumerator values. Swapping two names here would silently select the wrong mode.
ReadResult<RelayMode> read_relay_mode(const Value& value) {
    return config_reader::map_value(
        config_reader::read_name(value, {"Smart", "Session", "LoadBalancer"}, "enum RelayMode"),
        [](std::size_t index) { return static_cast<RelayMode>(index); });
}

// The address parser knows nothing of the document, so its error is rewrapped with this value's
// mark to show where the bad address stands.
ReadResult<metrics_collector::DomainSocketAddress> read_collector_address(const Value& value) {
    auto text = config_reader::read_string(value);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto address = metrics_collector::parse_domain_socket_address(*text);
    if (!address) {
        return std::unexpected(ReaderError::custom(address.error().message(), value.mark()));
    }
    return *address;
}

}  // namespace

// The switch has no default, which lets the compiler warn when a new mode lacks a name; a value
// outside the enumeration yields an empty name.
std::string_view relay_mode_name(RelayMode mode) {
    switch (mode) {
        case RelayMode::Smart: return "Smart";
        case RelayMode::Session: return "Session";
        case RelayMode::LoadBalancer: return "LoadBalancer";
    }
    return {};
}

// Like the other factories below, this fills only the fields that belong to its kind. message()
// and source() rely on that pairing, so a new kind needs its own factory and its own case.
ConfigError ConfigError::read_config(errors::IoError source) {
    ConfigError error(Kind::ReadConfig);
    error.io_ = std::move(source);
    return error;
}

ConfigError ConfigError::parse_config(ReaderError source) {
    ConfigError error(Kind::ParseConfig);
    error.reader_ = std::move(source);
    return error;
}

ConfigError ConfigError::old_format(std::string version) {
    ConfigError error(Kind::OldFormat);
    error.version_ = std::move(version);
    return error;
}

ConfigError ConfigError::no_password_for_auth(std::uint64_t connection_number,
                                              servers_pool::config::ClientAuthMethod auth) {
    ConfigError error(Kind::NoPasswordForAuth);
    error.number_ = connection_number;
    error.auth_ = auth;
    return error;
}

ConfigError ConfigError::duplicate_connection(std::string username, std::string database) {
    ConfigError error(Kind::DuplicateConnection);
    error.username_ = std::move(username);
    error.database_ = std::move(database);
    return error;
}

// For read and parse failures the text names only the stage; the detail is in the error that
// source() returns, so a report has to follow the chain of causes.
std::string ConfigError::message() const {
    switch (kind_) {
        case Kind::ReadConfig: return "Can't read config file";
        case Kind::ParseConfig: return "Can't parse config file";
        case Kind::OldFormat:
            // The sample is passed as an argument and not joined to the format string, so braces
            // in it would be printed as they are.
            return fmt::format(
                "Old configuration file format detected (possibly {}). Please upgrade the configuration file! \n"
                "Here is an actual example configuration: \n{}",
                version_, EXAMPLE_CONFIG);
        case Kind::NoPasswordForAuth:
            return fmt::format(
                "Connection #{}. Authentication method ({}) requires a password, but no password has been provided",
                number_, servers_pool::config::client_auth_method_name(auth_));
        case Kind::DuplicateConnection:
            return fmt::format("Duplicated username ({}) and database ({}) pair encountered", username_, database_);
    }
    return {};
}

// The pointer refers to a member of this object and is valid only while the ConfigError lives. The
// kinds made by old_format, no_password_for_auth and duplicate_connection set neither field and
// have no source.
const errors::Error* ConfigError::source() const noexcept {
    if (io_) {
        return &*io_;
    }
    if (reader_) {
        return &*reader_;
    }
    return nullptr;
}

// Judges the file by its open descriptor and not by its path, so the checks and the reads concern
// the same file even if the path is replaced meanwhile. Each exit after a successful open has to
// close the descriptor by hand.
errors::Result<std::string, ConfigError> read_config_file(const std::string& path) {
    auto failed = [](errors::IoError error) { return std::unexpected(ConfigError::read_config(std::move(error))); };
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. Plain reads,
    // so that a failing read is reported instead of passing for an empty file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return failed(errors::IoError::from_os(errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return failed(errors::IoError::from_os(error));
    }
    // Opening a directory for reading succeeds, so it has to be caught here; testing it before the
    // general check keeps the more exact system error.
    if (S_ISDIR(status.st_mode)) {
        ::close(fd);
        return failed(errors::IoError::from_os(EISDIR));
    }
    if (!S_ISREG(status.st_mode)) {
        // A device or a FIFO may never end.
        ::close(fd);
        return failed(errors::IoError::custom(errors::IoError::Kind::InvalidInput, "not a regular file"));
    }
    std::string text;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // A signal interrupted the call before any byte arrived, so reading again loses
            // nothing.
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return failed(errors::IoError::from_os(error));
        }
        if (count == 0) {
            break;
        }
        // The file may grow while it is read: the limit holds for what is read.
        if (text.size() + static_cast<std::size_t>(count) > max_config_file_size) {
            ::close(fd);
            return failed(
                errors::IoError::custom(errors::IoError::Kind::InvalidData, "the file is larger than 64 MiB"));
        }
        // The limit was tested before this append, so the text never grows past it; a file of
        // exactly max_config_file_size bytes is accepted.
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // Runs on the whole text because a multi-byte character may be split between two 16 KiB reads.
    if (!is_valid_utf8(text)) {
        return failed(
            errors::IoError::custom(errors::IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return text;
}

// Maps the top-level keys to Config fields. A key that is absent leaves its field at the default
// that Config gives it, except worker_threads, whose default is computed after the read.
ReadResult<Config> read_config(const Value& document) {
    Config config;
    // The two required sections are read into optionals and dereferenced further down, which
    // relies on read() failing when either is missing. A new required key needs the same order:
    // test the result first, then dereference.
    std::optional<ListeningAddress> listening_address;
    std::optional<servers_pool::config::ServerConfig> server;
    std::optional<std::uint64_t> worker_threads;
    auto read = config_reader::MapReader(document, "struct Config")
                    .required("listening_address", listening_address, read_listening_address)
                    .required("server", server, servers_pool::config::read_server_settings)
                    .optional("control_address", config.control_address, config_reader::read_socket_address)
                    .optional("servers_retry_back_off", config.servers_retry_back_off,
                              servers_pool::back_off::read_back_off_config)
                    .optional("arena", config.arena, [](const Value& v) { return read_arena_builder(v); })
                    .optional("relay_mode", config.relay_mode, read_relay_mode)
                    .optional("log_level", config.log_level, read_log_level)
                    .optional("log_output", config.log_output, read_log_output)
                    .optional("log_colouring", config.log_colouring, read_log_colouring)
                    .optional("log_timestamps", config.log_timestamps, config_reader::read_bool)
                    .maybe("collector_address", config.collector_address, read_collector_address)
                    .optional("client_wait_limit", config.client_wait_limit, config_reader::read_duration)
                    .optional("accept_clients_no_backends", config.accept_clients_no_backends, config_reader::read_bool)
                    .optional("worker_threads", worker_threads, config_reader::read_u64)
                    .maybe("tls", config.tls, tls_server::read_tls_server_config)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    config.listening_address = std::move(*listening_address);
    config.server = std::move(*server);
    // available_cpus looks at the system only when the key is absent; a configured number is taken
    // without being capped to the CPUs at hand.
    config.worker_threads = worker_threads ? *worker_threads : available_cpus();
    return config;
}

// Text that is not well-formed YAML is reported as a parse error at once, without the old-layout
// test.
errors::Result<Config, ConfigError> load_config(std::string_view text) {
    auto document = config_reader::parse_document(text);
    if (!document) {
        return std::unexpected(ConfigError::parse_config(std::move(document).error()));
    }
    auto config = read_config(*document);
    if (config) {
        return std::move(*config);
    }
    // Asked only after the current layout has failed, so a file that reads correctly is never
    // reported as old. When the text is in the old layout, this error replaces the reader's own,
    // which would only name the first key that does not fit.
    if (config151::is_old_format(text)) {
        return std::unexpected(ConfigError::old_format(std::string(config151::version)));
    }
    return std::unexpected(ConfigError::parse_config(std::move(config).error()));
}

// Looks at the server section alone and changes nothing in the Config.
errors::Result<void, ConfigVerificationError> check_config_consistency(const Config& config) {
    if (auto checked = servers_pool::config::verify_server_settings(config.server); !checked) {
        return std::unexpected(ConfigVerificationError(std::move(checked).error()));
    }
    return {};
}

// Returns the tightest CPU limit, in whole CPUs, set on the group or on an ancestor up to
// cgroup_root; 0 means that no limit was found. Both inputs are parameters, so the walk can run on
// any directory tree.
std::uint64_t cgroup_cpu_quota(std::string_view proc_cgroup, const std::string& cgroup_root) {
    // The unified hierarchy's line reads "0::/path/of/the/group".
    std::string_view group;
    bool found = false;
    while (!proc_cgroup.empty()) {
        const std::size_t end = proc_cgroup.find('\n');
        const std::string_view line = proc_cgroup.substr(0, end);
        // A last line without a newline leaves the rest empty, which ends the loop.
        proc_cgroup = end == std::string_view::npos ? std::string_view{} : proc_cgroup.substr(end + 1);
        if (line.starts_with("0::")) {
            group = line.substr(3);
            found = true;
            break;
        }
    }
    if (!found) {
        return 0;
    }
    // A limit on any ancestor bounds the group too; the tightest one counts.
    const auto normal = [](const std::filesystem::path& path) {
        // lexically_normal keeps a trailing slash, which shows as an empty file name. For the
        // group "/" the joined path is "/sys/fs/cgroup/", and unless the slash is dropped it would
        // not compare equal to the root and the walk below would miss its end.
        std::filesystem::path clean = path.lexically_normal();
        return clean.has_filename() ? clean : clean.parent_path();
    };
    const std::filesystem::path root = normal(cgroup_root);
    // The leading slash of the group has to go, because joining an absolute path would replace the
    // root instead of extending it.
    std::filesystem::path directory = normal(root / std::filesystem::path(group).relative_path());
    // A group such as "/../other" normalises to a directory beside the root. The upward walk would
    // never meet the root from there and would stay at "/" forever, as the parent of "/" is "/"
    // itself.
    if (directory.lexically_relative(root).native().starts_with("..")) {
        return 0;
    }
    std::uint64_t quota = 0;
    while (true) {
        std::ifstream file(directory / "cpu.max");
        std::string limit;
        std::uint64_t period = 0;
        // The file holds a quota and a period. A missing file or the word "max" sets no limit at
        // this level, and the walk goes on to the parent.
        if ((file >> limit >> period) && limit != "max" && period != 0) {
            try {
                // "250000 100000" gives 2 CPUs, rounded down. "50000 100000" gives 0, raised to 1,
                // because 0 stands for no limit in quota. stoull throws on text that is not a
                // number or is too large, and that level is then skipped.
                const std::uint64_t cpus = std::max<std::uint64_t>(1, std::stoull(limit) / period);
                quota = quota == 0 ? cpus : std::min(quota, cpus);
            } catch (const std::exception&) {
            }
        }
        // Tested after the root's own cpu.max has been read, so a limit set there counts as well.
        if (directory == root) {
            break;
        }
        directory = directory.parent_path();
    }
    return quota;
}

// Takes the smaller of the CPUs this thread may run on and the cgroup limit: 8 allowed CPUs with a
// limit of 2 give 2.
std::uint64_t available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::uint64_t count = 0;
    // The call fails when the kernel's CPU mask is larger than cpu_set_t; the number of online
    // CPUs is used then, or 1 if that is unknown too.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::uint64_t>(CPU_COUNT(&set));
    } else {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<std::uint64_t>(online) : 1;
    }
    std::ifstream cgroup_file("/proc/self/cgroup");
    std::ostringstream cgroup_text;
    // If the file cannot be opened the text stays empty, cgroup_cpu_quota finds no group and
    // returns 0, and the count is left as it is.
    cgroup_text << cgroup_file.rdbuf();
    if (const std::uint64_t quota = cgroup_cpu_quota(cgroup_text.str(), "/sys/fs/cgroup"); quota != 0) {
        count = std::min(count, quota);
    }
    return std::max<std::uint64_t>(count, 1);
}

}  // namespace tyrn::config
