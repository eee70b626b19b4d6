// Reading the UDP transport's settings from the vintrel settings.
#include "kolda/udp/config.hpp"

#include <fmt/format.h>

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"

namespace kolda::udp::config {

using config_reader::MapReader;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// A count of slots: zero would leave the batch without room, for ever.
config_reader::Form<std::uint64_t> non_zero(std::string_view key) {
    // The form holds only a view of the key, so the key's characters must outlive it. The callers
    // in this file pass string literals.
    return [key](const Value& value) -> ReadResult<std::uint64_t> {
        auto count = config_reader::read_u64(value);
        // A failed read keeps its own error; only a zero that was read correctly is turned into
        // one here.
        if (count && *count == 0) {
            return std::unexpected(ReaderError::invalid_value(value, fmt::format("a non-zero `{}`", key)));
        }
        return count;
    };
}

// A slot must hold every message whose size does not depend on its data.
ReadResult<std::uint64_t> read_max_log_size(const Value& value) {
    auto size = config_reader::read_u64(value);
    // The bound is inclusive: a size of exactly min_max_log_size is accepted.
    if (size && *size < min_max_log_size) {
        return std::unexpected(
            ReaderError::invalid_value(value, fmt::format("a `max-log-size` of at least {} bytes", min_max_log_size)));
    }
    return size;
}

// Joins the outcome of a read with the record it filled. After an error the record, which may be
// partly filled, is dropped, so no caller sees half-read settings.
template <typename T>
ReadResult<T> finish(ReadResult<void> read, T record) {
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return record;
}

// The rules these records share: no null, no unknown key, the sequence form.
MapReader strict(const Value& value, std::string_view expecting) {
    MapReader reader(value, expecting);
    reader.null_refused().unknown_refused().sequence_accepted(MapReader::LengthText::InSequence);
    return reader;
}

}  // namespace

ReadResult<V4Config> read_v4_config(const Value& value) {
    V4Config config;
    // The reader writes into config through references while read() runs, so finish may take the
    // record only once that call has returned.
    auto read = strict(value, "struct V4Config").maybe("ttl", config.ttl, config_reader::read_u32).read();
    return finish(std::move(read), config);
}

ReadResult<V6Config> read_v6_config(const Value& value) {
    V6Config config;
    auto read = strict(value, "struct V6Config").maybe("hops", config.hops, config_reader::read_u32).read();
    return finish(std::move(read), config);
}

// The ipv4 and ipv6 records are read by the functions above, so the strict rules hold inside them
// as well, and an error there fails the whole socket record.
ReadResult<SocketConfig> read_socket_config(const Value& value) {
    SocketConfig config;
    auto read = strict(value, "struct SocketConfig")
                    .optional("group", config.group, config_reader::read_socket_address)
                    .maybe("loopback", config.loopback, config_reader::read_bool)
                    .maybe("send-buffer-size", config.send_buffer_size, config_reader::read_u64)
                    .maybe("recv-buffer-size", config.recv_buffer_size, config_reader::read_u64)
                    .optional("pacing-rate", config.pacing_rate, config_reader::read_u32)
                    .maybe("interface", config.interface, config_reader::read_string)
                    .optional("ipv4", config.ipv4, read_v4_config)
                    .optional("ipv6", config.ipv6, read_v6_config)
                    .read();
    return finish(std::move(read), std::move(config));
}

// The limits are checked while reading, so a Config returned from here has no given capacity of
// zero and no given log size below the minimum. The key passed to non_zero serves the error text
// only and must be kept equal to the key beside it.
ReadResult<Config> read_udp_config(const Value& value) {
    Config config;
    auto read = strict(value, "struct Config")
                    .optional("socket", config.socket, read_socket_config)
                    .optional("max-log-size", config.max_log_size, read_max_log_size)
                    .optional("send-buffer-capacity", config.send_buffer_capacity, non_zero("send-buffer-capacity"))
                    .optional("recv-buffer-capacity", config.recv_buffer_capacity, non_zero("recv-buffer-capacity"))
                    .read();
    return finish(std::move(read), std::move(config));
}

}  // namespace kolda::udp::config
