#pragma once
// Value forms: how one YAML value becomes a typed value. A form is any
// callable `ReadResult<T>(const Value&)`; these are the shared ones. Each
// refuses a value of the wrong kind with "invalid type: {}, expected {}" and
// a value of the right kind but out of range with "invalid value: ...".

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_reader/duration.hpp"
#include "config_reader/error.hpp"
#include "connection/address.hpp"
#include "config_reader/value.hpp"

namespace config_reader {

template <typename T>
using Form = std::function<ReadResult<T>(const Value&)>;

// A YAML string (quoted or plain); numbers and booleans are refused. Expects "a string".
ReadResult<std::string> read_string(const Value& value);
// A string without NUL characters, for texts that go into protocol messages.
ReadResult<std::string> read_c_string(const Value& value);
// A YAML boolean. Expects "a boolean".
ReadResult<bool> read_bool(const Value& value);
// A non-negative integer. Expects "u64"; a negative one is an invalid value.
ReadResult<std::uint64_t> read_u64(const Value& value);
// 0 to 4294967295. Expects "u32".
ReadResult<std::uint32_t> read_u32(const Value& value);
// 0 to 65535. Expects "u16".
ReadResult<std::uint16_t> read_u16(const Value& value);
// A duration text. Expects "a duration" (type and value errors alike).
ReadResult<Duration> read_duration(const Value& value);
// "127.0.0.1:1512" or "[::1]:1512". Type error expects "socket address";
// a text that is no socket address gives "invalid socket address syntax".
ReadResult<connection::IpSocketAddress> read_socket_address(const Value& value);
// "10.0.0.5" or "::1". Type error expects "IP address"; bad text gives
// "invalid IP address syntax".
ReadResult<connection::IpAddress> read_ip_address(const Value& value);
// A mapping of strings to strings (null is an empty mapping), read with `form`.
ReadResult<std::map<std::string, std::string>> read_string_map(const Value& value,
                                                               const Form<std::string>& form = read_string);

// Null gives none; anything else goes to `form`.
template <typename T, typename F>
Form<std::optional<T>> optional_of(F form) {
    return [form](const Value& value) -> ReadResult<std::optional<T>> {
        if (value.is_null()) {
            return std::optional<T>{};
        }
        auto read = form(value);
        if (!read) {
            return std::unexpected(std::move(read).error());
        }
        return std::optional<T>{std::move(*read)};
    };
}

// A YAML sequence, each element read by `form`; the first failing element ends
// the reading. Another kind is a type error expecting "a sequence".
template <typename T, typename F>
ReadResult<std::vector<T>> read_sequence(const Value& value, F&& form) {
    if (!value.is_sequence()) {
        return std::unexpected(ReaderError::invalid_type(value, "a sequence"));
    }
    std::vector<T> items;
    items.reserve(value.items().size());
    for (const Value& item : value.items()) {
        auto read = form(item);
        if (!read) {
            return std::unexpected(std::move(read).error());
        }
        items.push_back(std::move(*read));
    }
    return items;
}

template <typename T, typename F>
Form<std::vector<T>> sequence_of(F form) {
    return [form](const Value& value) { return read_sequence<T>(value, form); };
}

// A text naming one of `names` exactly; gives its index. Another text is
// "unknown variant `{}`, expected ..."; another kind is a type error
// expecting `expecting` (for example "enum RelayMode").
ReadResult<std::size_t> read_name(const Value& value, std::initializer_list<std::string_view> names,
                                  std::string_view expecting);

// One value of an externally tagged enumeration: the variant's name and its
// payload, written as
//   - a plain string "Name" (a variant without payload; payload is null),
//   - a mapping with exactly one entry {Name: payload},
//   - a tagged value !Name payload.
// An unknown name is "unknown variant `{}`, expected ..."; a mapping with
// another number of entries is "invalid length {}, expected map containing 1
// entry"; any other kind is a type error expecting `expecting`.
struct VariantValue {
    std::size_t index = 0;
    std::string_view name;
    Value payload;
    bool has_payload = false;  // false for the plain string form
    std::optional<Mark> mark;  // of the variant's name
};
ReadResult<VariantValue> read_variant(const Value& value, std::initializer_list<std::string_view> names,
                                      std::string_view expecting);

// Tries each form in order; the first that succeeds wins. When none does:
// "data did not match any variant of untagged enum {}" (the attempts' own
// errors are dropped).
template <typename T>
ReadResult<T> read_untagged(const Value& value, std::string_view enum_name, std::initializer_list<Form<T>> forms) {
    for (const Form<T>& form : forms) {
        auto read = form(value);
        if (read) {
            return read;
        }
    }
    return std::unexpected(ReaderError::untagged_enum(enum_name, value.mark()));
}

}  // namespace config_reader
