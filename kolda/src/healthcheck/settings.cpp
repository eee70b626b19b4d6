// Reading the health check's settings from the vintrel settings.
#include "kolda/healthcheck/settings.hpp"

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"

namespace kolda::healthcheck {

using config_reader::MapReader;
using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// The cycle timer cannot run with a zero period.
ReadResult<config_reader::Duration> read_interval(const Value& value) {
    auto interval = config_reader::read_duration(value);
    // The parsed duration is tested, not its text, so zero is refused however it is written.
    // Errors of read_duration itself pass through unchanged.
    if (interval && interval->is_zero()) {
        return std::unexpected(ReaderError::invalid_value(value, "a non-zero `interval`"));
    }
    return interval;
}

}  // namespace

ReadResult<HealthCheckCfg> read_healthcheck_config(const Value& value) {
    HealthCheckCfg config;
    // In the sequence form the values are matched by position, so the order of these calls is part
    // of the format: user, database name, interval.
    auto read = MapReader(value, expecting_healthcheck_cfg)
                    .null_refused()
                    .unknown_refused()
                    .sequence_accepted(MapReader::LengthText::InSequence)
                    .optional("db-user", config.db_user, config_reader::read_string)
                    .optional("db-name", config.db_name, config_reader::read_string)
                    .optional("interval", config.interval, read_interval)
                    .read();
    // The reader fills config in place, so a failure may leave it partly set; it is returned only
    // after a full read.
    if (!read) {
        return std::unexpected(std::move(read).error());
    }
    return config;
}

}  // namespace kolda::healthcheck
