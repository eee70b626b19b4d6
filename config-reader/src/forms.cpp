/*
 * Reads single YAML nodes into typed results: strings, booleans, unsigned integers, durations,
 * addresses, string maps and choices from a list of names. Each reader first checks the node's
 * kind, then its content, and returns either the result or an error that points into the text.
 * Nothing is converted between kinds, so a number is not accepted as a string. Choices come back
 * as an index into the caller's list, either alone or with the payload that a tag or a one-entry
 * mapping carries.
 */
#include "config_reader/forms.hpp"

#include <limits>

#include <fmt/format.h>

namespace config_reader {

ReadResult<std::string> read_string(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(ReaderError::invalid_type(value, "a string"));
    }
    return value.as_string();
}

ReadResult<std::string> read_c_string(const Value& value) {
    auto text = read_string(value);
    if (!text) {
        return text;
    }
    // The position is a zero-based byte offset into the string, not a place in the YAML text:
    // "ab", a nul and "c" give 2. The node's mark supplies the place.
    if (const std::size_t nul = text->find('\0'); nul != std::string::npos) {
        return std::unexpected(
            ReaderError::custom(fmt::format("nul byte found in provided data at position: {}", nul), value.mark()));
    }
    return text;
}

ReadResult<bool> read_bool(const Value& value) {
    if (value.kind() != Value::Kind::Bool) {
        return std::unexpected(ReaderError::invalid_type(value, "a boolean"));
    }
    return value.as_bool();
}

ReadResult<std::uint64_t> read_u64(const Value& value) {
    if (value.kind() != Value::Kind::Integer) {
        return std::unexpected(ReaderError::invalid_type(value, "u64"));
    }
    // The sign is stored apart from the magnitude, so without this check -5 would be returned as
    // 5.
    if (value.is_negative()) {
        return std::unexpected(ReaderError::invalid_value(value, "u64"));
    }
    return value.magnitude();
}

ReadResult<std::uint32_t> read_u32(const Value& value) {
    if (value.kind() != Value::Kind::Integer) {
        return std::unexpected(ReaderError::invalid_type(value, "u32"));
    }
    // The range must be checked before the cast, which would silently turn 4,294,967,296 into 0.
    if (value.is_negative() || value.magnitude() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ReaderError::invalid_value(value, "u32"));
    }
    return static_cast<std::uint32_t>(value.magnitude());
}

ReadResult<std::uint16_t> read_u16(const Value& value) {
    if (value.kind() != Value::Kind::Integer) {
        return std::unexpected(ReaderError::invalid_type(value, "u16"));
    }
    // The same guard for 16 bits: 65,535 passes, while 65,536 would be cast to 0.
    if (value.is_negative() || value.magnitude() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(ReaderError::invalid_value(value, "u16"));
    }
    return static_cast<std::uint16_t>(value.magnitude());
}

// Only strings are accepted. A plain `30s` resolves to a string, but a plain `0` is an integer and
// is refused as a wrong type, though the quoted "0" is read as zero.
ReadResult<Duration> read_duration(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(ReaderError::invalid_type(value, "a duration"));
    }
    const auto duration = parse_duration(value.as_string());
    if (!duration) {
        return std::unexpected(ReaderError::invalid_value(value, "a duration"));
    }
    return *duration;
}

ReadResult<connection::IpSocketAddress> read_socket_address(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(ReaderError::invalid_type(value, "socket address"));
    }
    // The text may be a string and still no address; that case gets a fixed message without the
    // offending text, but with its position.
    auto address = connection::IpSocketAddress::parse(value.as_string());
    if (!address) {
        return std::unexpected(ReaderError::custom("invalid socket address syntax", value.mark()));
    }
    return *address;
}

ReadResult<connection::IpAddress> read_ip_address(const Value& value) {
    if (!value.is_string()) {
        return std::unexpected(ReaderError::invalid_type(value, "IP address"));
    }
    auto address = connection::IpAddress::parse(value.as_string());
    if (!address) {
        return std::unexpected(ReaderError::custom("invalid IP address syntax", value.mark()));
    }
    return *address;
}

// `form` reads keys and values alike, so it decides which scalars may stand for strings. A null
// node gives an empty map, and the first key or value that `form` refuses ends the read.
ReadResult<std::map<std::string, std::string>> read_string_map(const Value& value, const Form<std::string>& form) {
    std::map<std::string, std::string> map;
    if (value.is_null()) {
        return map;
    }
    if (!value.is_mapping()) {
        return std::unexpected(ReaderError::invalid_type(value, "a map"));
    }
    for (const Entry& entry : value.entries()) {
        auto key = form(entry.key);
        if (!key) {
            return std::unexpected(std::move(key).error());
        }
        auto item = form(entry.value);
        if (!item) {
            return std::unexpected(std::move(item).error());
        }
        // Keys that differ as nodes may become the same string through `form`; the later entry
        // then replaces the earlier one.
        map.insert_or_assign(std::move(*key), std::move(*item));
    }
    return map;
}

// Returns the position of the first name equal to the text, case included. Callers depend on the
// order of `names`, so reordering the list changes what an index means.
ReadResult<std::size_t> read_name(const Value& value, std::initializer_list<std::string_view> names,
                                  std::string_view expecting) {
    if (!value.is_string()) {
        return std::unexpected(ReaderError::invalid_type(value, expecting));
    }
    std::size_t index = 0;
    for (const std::string_view name : names) {
        if (name == value.as_string()) {
            return index;
        }
        ++index;
    }
    return std::unexpected(ReaderError::unknown_variant(value.as_string(), names, value.mark()));
}

// A variant can be written in three ways: `a` alone, `!a x` with a tag, or `a: x` as a mapping
// with one entry. Only the last two set a payload.
ReadResult<VariantValue> read_variant(const Value& value, std::initializer_list<std::string_view> names,
                                      std::string_view expecting) {
    // Shared by all three spellings. `mark` is the node that names the variant, so an unknown name
    // inside a mapping is reported at its key.
    const auto find = [&names](std::string_view name, std::optional<Mark> mark) -> ReadResult<VariantValue> {
        std::size_t index = 0;
        for (const std::string_view candidate : names) {
            if (candidate == name) {
                VariantValue variant;
                variant.index = index;
                variant.name = candidate;
                variant.mark = mark;
                return variant;
            }
            ++index;
        }
        return std::unexpected(ReaderError::unknown_variant(name, names, mark));
    };
    switch (value.kind()) {
        case Value::Kind::String: return find(value.as_string(), value.mark());
        case Value::Kind::Tagged: {
            auto variant = find(value.tag(), value.mark());
            if (variant) {
                variant->payload = value.tagged_value();
                variant->has_payload = true;
            }
            return variant;
        }
        case Value::Kind::Mapping: {
            // One entry names one variant, so an empty mapping or one with several keys is refused
            // with its actual size.
            if (value.entries().size() != 1) {
                return std::unexpected(
                    ReaderError::invalid_length(value.entries().size(), "map containing 1 entry", value.mark()));
            }
            const Entry& entry = value.entries().front();
            if (!entry.key.is_string()) {
                return std::unexpected(ReaderError::invalid_type(entry.key, "variant identifier"));
            }
            auto variant = find(entry.key.as_string(), entry.key.mark());
            if (variant) {
                variant->payload = entry.value;
                // Set even when the payload is null, which lets a caller tell `a:` from a plain
                // `a`.
                variant->has_payload = true;
            }
            return variant;
        }
        default: return std::unexpected(ReaderError::invalid_type(value, expecting));
    }
}

}  // namespace config_reader
