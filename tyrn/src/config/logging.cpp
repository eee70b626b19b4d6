/*
 * Reads the logging part of the configuration and turns it into what the logger works with. A
 * level is either one value for everything or a mapping with a default, an optional `tyrn` level
 * and further module names; both end up in one `LogLevel` variant, which `target_levels` spreads
 * over the log targets. The output is a name or a `!file PATH` tag, and `colours_lines` combines
 * it with the colouring choice.
 */
#include "tyrn/config/logging.hpp"

#include "config_reader/forms.hpp"
#include "config_reader/map_reader.hpp"

namespace tyrn::config {

using config_reader::ReaderError;
using config_reader::ReadResult;
using config_reader::Value;

namespace {

// A level name in any letter case, or 0 to 5. Its error is never shown: the
// untagged form reports its own.
std::optional<logging::Level> level_of(const Value& value) {
    if (value.is_string()) {
        return logging::parse_level_name(value.as_string());
    }
    // Capped at 1000 before the cast, since a magnitude of 2^63 or more would not fit a signed
    // `long long` and could come out negative; 1000 is still far outside 0 to 5.
    if (value.kind() == Value::Kind::Integer && !value.is_negative()) {
        return logging::level_from_index(static_cast<long long>(std::min<std::uint64_t>(value.magnitude(), 1000)));
    }
    return std::nullopt;
}

ReadResult<logging::Level> read_level(const Value& value) {
    if (auto level = level_of(value)) {
        return *level;
    }
    return std::unexpected(ReaderError::invalid_value(value, "a log level"));
}

ReadResult<LogLevel> read_level_filter(const Value& value) {
    return config_reader::map_value(read_level(value), [](logging::Level level) { return LogLevel(level); });
}

ReadResult<LogLevel> read_complex_level(const Value& value) {
    if (!value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "struct ComplexLevel"));
    }
    ComplexLevel complex;
    std::vector<config_reader::Entry> modules;
    // Keys other than `default` and `tyrn` land in `modules` as log targets and are read below by
    // the same level rules.
    auto read = config_reader::MapReader(value, "struct ComplexLevel")
                    .required("default", complex.default_level, read_level)
                    .maybe("tyrn", complex.tyrn, read_level)
                    .rest(modules)
                    .read();
    if (!read) {
        return std::unexpected(read.error());
    }
    for (const config_reader::Entry& entry : modules) {
        auto level = read_level(entry.value);
        if (!level) {
            return std::unexpected(level.error());
        }
        complex.modules.emplace_back(entry.key.as_string(), *level);
    }
    return LogLevel(std::move(complex));
}

}  // namespace

ReadResult<LogLevel> read_log_level(const Value& value) {
    // A value can fit one form at most: the first refuses mappings and the second refuses anything
    // else.
    return config_reader::read_untagged<LogLevel>(value, "LogLevel", {read_level_filter, read_complex_level});
}

ReadResult<logging::LogOutput> read_log_output(const Value& value) {
    if (value.is_string() || value.kind() == Value::Kind::Tagged) {
        auto variant = config_reader::read_variant(value, {"stdout", "stderr", "file"}, "enum LogOutput");
        if (!variant) {
            return std::unexpected(variant.error());
        }
        // The index follows the order of the names given to `read_variant`, so the cases must
        // change with that list.
        switch (variant->index) {
            case 0: return logging::LogToStdout{};
            case 1: return logging::LogToStderr{};
            default: break;
        }
        // A bare `file` string names the variant but brings no path.
        if (!variant->has_payload) {
            return std::unexpected(
                ReaderError::invalid_type_text("unit variant", "a tagged value `!file PATH`", variant->mark));
        }
        auto path = config_reader::read_string(variant->payload);
        if (!path) {
            return std::unexpected(path.error());
        }
        return logging::LogToFile{std::move(*path)};
    }
    return std::unexpected(ReaderError::invalid_type(value, "`stdout`, `stderr` or a tagged value `!file PATH`"));
}

ReadResult<LogColouring> read_log_colouring(const Value& value) {
    // The position in the name list is cast straight to the enum, so the list must keep the
    // enumerators' numeric order.
    return config_reader::map_value(config_reader::read_name(value, {"off", "on", "auto"}, "enum LogColouring"),
                                    [](std::size_t i) { return static_cast<LogColouring>(i); });
}

logging::TargetLevels target_levels(const LogLevel& level) {
    if (const auto* single = std::get_if<logging::Level>(&level)) {
        return logging::TargetLevels(*single);
    }
    const auto& complex = std::get<ComplexLevel>(level);
    logging::TargetLevels levels(complex.default_level);
    if (complex.tyrn) {
        for (const char* target : {"tyrn", "stats", "servers_pool", "relay"}) {
            levels.set(target, *complex.tyrn);
        }
    }
    // Set after the `tyrn` group, so a module entry for `relay`, say, comes later than the level
    // that group gave it.
    for (const auto& [target, module_level] : complex.modules) {
        levels.set(target, module_level);
    }
    return levels;
}

bool colours_lines(LogColouring colouring, const logging::LogOutput& output) {
    switch (colouring) {
        case LogColouring::Off: return false;
        case LogColouring::On: return true;
        // Looks only at the kind of output: coloured for both standard streams, plain for a file.
        case LogColouring::Auto: return !std::holds_alternative<logging::LogToFile>(output);
    }
    return false;
}

}  // namespace tyrn::config
