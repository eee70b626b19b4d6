#pragma once
// Reads one record from a YAML mapping by a short declaration of its keys.
//
//   struct BackOffConfig {
//       std::uint64_t max_wait_at = 5;
//       Duration min_wait = Duration::from_secs(1);
//       Duration max_wait = Duration::from_secs(20);
//   };
//
//   ReadResult<BackOffConfig> read_back_off_config(const Value& value) {
//       BackOffConfig config;
//       auto read = MapReader(value, "struct BackOffConfig")
//                       .required("max_wait_at", config.max_wait_at, read_u64)
//                       .required("min_wait", config.min_wait, read_duration)
//                       .required("max_wait", config.max_wait, read_duration)
//                       .read();
//       if (!read) return std::unexpected(read.error());
//       return config;
//   }
//
// Rules, the same for every record:
//   - null counts as an empty mapping (unless `null_refused()`); another kind
//     of value is "invalid type: {}, expected struct X";
//   - entries are walked in document order and each known key is read at
//     once, so the error reported is the first bad key in the document;
//   - a key that is not a string is "invalid type: {}, expected field
//     identifier"; keys are matched exactly;
//   - a known key met again is "duplicate field `{}`";
//   - unknown keys are skipped unread, or kept in document order by `rest()`,
//     or refused by `unknown_refused()` with "unknown field `{}`, expected
//     one of `a`, `b`, `c`" (the known keys in declaration order);
//   - after the walk, the first missing required key in declaration order is
//     "missing field `{}`"; an `optional` key that is absent keeps the field's
//     present value (its default); a `maybe` key also takes null as absent.
//
// The fields are written through the references given, so the reader must be
// used while they live (normally in one statement).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_reader/error.hpp"
#include "config_reader/forms.hpp"
#include "config_reader/value.hpp"

namespace config_reader {

class MapReader {
public:
    // `expecting` names the record in type errors, e.g. "struct Config".
    MapReader(const Value& value, std::string_view expecting);
    // Reads entries already taken out of a mapping (e.g. a previous reader's
    // `rest()`); `mark` is the mapping's, for missing-field errors.
    MapReader(std::span<const Entry> entries, std::optional<Mark> mark, std::string_view expecting);

    // Null is a type error instead of an empty mapping.
    MapReader& null_refused();
    // How a sequence of the wrong length is refused.
    enum class LengthText {
        Struct,      // "invalid length {}, expected struct X with N elements"
        InSequence,  // "invalid length {}, expected N elements in sequence" ("1 element in sequence")
    };
    // Also accept a sequence of the field values in declaration order; a
    // sequence too short for the required fields, or too long, is refused
    // as an invalid length (N: the number of fields). Fields beyond a
    // shorter sequence keep their defaults.
    MapReader& sequence_accepted(LengthText text = LengthText::Struct);
    // A string key that names no field is an error instead of skipped.
    MapReader& unknown_refused();
    // Integer keys are kept (or skipped) like unknown keys instead of refused.
    MapReader& integer_keys_allowed();

    template <typename T, typename F>
    MapReader& required(std::string_view key, T& field, F form) {
        return add(key, true, false, [&field, form](const Value& value) { return assign(field, form(value)); });
    }

    template <typename T, typename F>
    MapReader& optional(std::string_view key, T& field, F form) {
        return add(key, false, false, [&field, form](const Value& value) { return assign(field, form(value)); });
    }

    // An optional field: absent and null both leave it empty.
    template <typename T, typename F>
    MapReader& maybe(std::string_view key, std::optional<T>& field, F form) {
        return add(key, false, true, [&field, form](const Value& value) -> ReadResult<void> {
            auto read = form(value);
            if (!read) {
                return std::unexpected(std::move(read).error());
            }
            field = std::move(*read);
            return {};
        });
    }

    // Unknown entries go here, in document order, instead of being skipped.
    MapReader& rest(std::vector<Entry>& kept);

    ReadResult<void> read();

    // Whether `read()` met the key (present, possibly null).
    bool seen(std::string_view key) const;

private:
    struct Field {
        std::string key;
        bool required;
        bool null_is_absent;
        std::function<ReadResult<void>(const Value&)> read;
        bool seen = false;
    };

    template <typename T, typename R>
    static ReadResult<void> assign(T& field, R&& read) {
        if (!read) {
            return std::unexpected(std::move(read).error());
        }
        field = std::move(*read);
        return {};
    }

    MapReader& add(std::string_view key, bool required, bool null_is_absent,
                   std::function<ReadResult<void>(const Value&)> read);
    ReadResult<void> read_entries(std::span<const Entry> entries);
    ReadResult<void> read_sequence_form(const Value& value);

    const Value* value_ = nullptr;
    std::span<const Entry> entries_;
    std::optional<Mark> mark_;
    std::string expecting_;
    bool null_refused_ = false;
    bool sequence_accepted_ = false;
    LengthText length_text_ = LengthText::Struct;
    bool unknown_refused_ = false;
    bool integer_keys_allowed_ = false;
    std::vector<Field> fields_;
    std::vector<Entry>* rest_ = nullptr;
};

}  // namespace config_reader
