/*
 * Reads the back-off settings from a config value: three required keys first, then two checks on
 * the numbers, whose errors name the offending value.
 */
#include "servers_pool/back_off/back_off_config.hpp"

#include "config_reader/map_reader.hpp"

namespace servers_pool::back_off {

using config_reader::Duration;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

ReadResult<BackOffConfig> read_back_off_config(const Value& value) {
    BackOffConfig config;
    // Set by the field readers below, so that the checks after the read can still report against
    // the value itself; dereferenced only once the read has succeeded.
    const Value* max_wait_at = nullptr;
    const Value* min_wait = nullptr;
    auto read = config_reader::MapReader(value, "struct BackOffConfig")
                    .required("max_wait_at", config.max_wait_at,
                              [&max_wait_at](const Value& v) {
                                  max_wait_at = &v;
                                  return config_reader::read_u64(v);
                              })
                    .required("min_wait", config.min_wait,
                              [&min_wait](const Value& v) {
                                  min_wait = &v;
                                  return config_reader::read_duration(v);
                              })
                    .required("max_wait", config.max_wait, config_reader::read_duration)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    // 0 passes and makes `base_wait` return `max_wait` from the first failure; 2 waits `min_wait`
    // first, then `max_wait`.
    if (config.max_wait_at == 1) {
        return std::unexpected(ReaderError::invalid_value(*max_wait_at, "`max_wait_at` of 0 or at least 2"));
    }
    // Equal waits pass and give a constant base. Unchecked, 5s and 2s would become 5s throughout,
    // as `new_back_off` raises `max_wait` to `min_wait`.
    if (config.min_wait > config.max_wait) {
        return std::unexpected(ReaderError::invalid_value(*min_wait, "`min_wait` not longer than `max_wait`"));
    }
    return config;
}

}  // namespace servers_pool::back_off
