/*
 * Reads a mapping into a set of registered fields, each with a function that takes the field's
 * value. The options and fields are set up first through chained calls; read() then picks the form
 * of the input, hands each value to its field and checks for missing ones. Which fields appeared
 * stays recorded, and seen() answers from that record. Results leave through the field functions,
 * so those that ran before an error have already had their effect.
 */
#include "config_reader/map_reader.hpp"

#include <fmt/format.h>

namespace config_reader {

// Keeps a pointer to `value`, which must therefore outlive read().
MapReader::MapReader(const Value& value, std::string_view expecting)
    : value_(&value), mark_(value.mark()), expecting_(expecting) {}

// Reads a bare list of entries, viewed and not owned. `mark` serves as the position for missing
// fields, since there is no node to take it from.
MapReader::MapReader(std::span<const Entry> entries, std::optional<Mark> mark, std::string_view expecting)
    : entries_(entries), mark_(mark), expecting_(expecting) {}

MapReader& MapReader::null_refused() {
    null_refused_ = true;
    return *this;
}

MapReader& MapReader::sequence_accepted(LengthText text) {
    sequence_accepted_ = true;
    length_text_ = text;
    return *this;
}

MapReader& MapReader::unknown_refused() {
    unknown_refused_ = true;
    return *this;
}

MapReader& MapReader::integer_keys_allowed() {
    integer_keys_allowed_ = true;
    return *this;
}

// Appends to the caller's vector without clearing it; the vector must stay alive until read() is
// done.
MapReader& MapReader::rest(std::vector<Entry>& kept) {
    rest_ = &kept;
    return *this;
}

// The order of add() calls matters: the sequence form matches items to fields by position, and
// missing fields are reported in this order.
MapReader& MapReader::add(std::string_view key, bool required, bool null_is_absent,
                          std::function<ReadResult<void>(const Value&)> read) {
    fields_.push_back(Field{std::string(key), required, null_is_absent, std::move(read)});
    return *this;
}

// True also for a field whose value was a skipped null. False for a key that was never registered.
bool MapReader::seen(std::string_view key) const {
    for (const Field& field : fields_) {
        if (field.key == key) {
            return field.seen;
        }
    }
    return false;
}

ReadResult<void> MapReader::read() {
    if (value_ == nullptr) {
        return read_entries(entries_);
    }
    switch (value_->kind()) {
        case Value::Kind::Mapping: return read_entries(value_->entries());
        case Value::Kind::Null:
            if (!null_refused_) {
                // A null node counts as an empty mapping, so required fields are still reported as
                // missing.
                return read_entries({});
            }
            break;
        case Value::Kind::Sequence:
            if (sequence_accepted_) {
                return read_sequence_form(*value_);
            }
            break;
        default: break;
    }
    return std::unexpected(ReaderError::invalid_type(*value_, expecting_));
}

ReadResult<void> MapReader::read_entries(std::span<const Entry> entries) {
    for (const Entry& entry : entries) {
        if (!entry.key.is_string()) {
            const bool integer_key = entry.key.kind() == Value::Kind::Integer && !entry.key.is_negative();
            // Allowed integer keys bypass the fields and the unknown-key refusal; they go to the
            // rest list if there is one.
            if (!(integer_keys_allowed_ && integer_key)) {
                return std::unexpected(ReaderError::invalid_type(entry.key, "field identifier"));
            }
            if (rest_ != nullptr) {
                rest_->push_back(entry);
            }
            continue;
        }
        Field* match = nullptr;
        for (Field& field : fields_) {
            if (field.key == entry.key.as_string()) {
                match = &field;
                break;
            }
        }
        if (match == nullptr) {
            // Refusal comes before the rest list, so with both options set an unknown string key
            // is an error and isn't kept.
            if (unknown_refused_) {
                std::vector<std::string_view> known;
                for (const Field& field : fields_) {
                    known.push_back(field.key);
                }
                return std::unexpected(ReaderError::unknown_field(entry.key.as_string(), known, entry.key.mark()));
            }
            if (rest_ != nullptr) {
                rest_->push_back(entry);
            }
            continue;
        }
        if (match->seen) {
            return std::unexpected(ReaderError::duplicate_field(match->key, entry.key.mark()));
        }
        // Marked before the null test, so a skipped null still satisfies `required`. The mark is
        // never reset, so reading the same mapping twice with one reader reports a duplicate
        // field.
        match->seen = true;
        if (match->null_is_absent && entry.value.is_null()) {
            continue;
        }
        if (auto read = match->read(entry.value); !read) {
            return read;
        }
    }
    for (const Field& field : fields_) {
        if (field.required && !field.seen) {
            return std::unexpected(ReaderError::missing_field(field.key, mark_));
        }
    }
    return {};
}

ReadResult<void> MapReader::read_sequence_form(const Value& value) {
    const std::vector<Value>& items = value.items();
    // With two fields the wordings are "... with 2 elements", led by the expecting text, or "2
    // elements in sequence".
    const std::string expected = length_text_ == LengthText::Struct
                                     ? fmt::format("{} with {} elements", expecting_, fields_.size())
                                     : fmt::format("{} element{} in sequence", fields_.size(),
                                                   fields_.size() == 1 ? "" : "s");
    if (items.size() > fields_.size()) {
        return std::unexpected(ReaderError::invalid_length(items.size(), expected, value.mark()));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        Field& field = fields_[i];
        // A short sequence is fine while the remaining fields are optional. Otherwise the reported
        // length is the index of the first required field without an item: 2 when the third field
        // is required and two items are given.
        if (i >= items.size()) {
            if (field.required) {
                return std::unexpected(ReaderError::invalid_length(i, expected, value.mark()));
            }
            continue;
        }
        field.seen = true;
        if (field.null_is_absent && items[i].is_null()) {
            continue;
        }
        if (auto read = field.read(items[i]); !read) {
            return read;
        }
    }
    return {};
}

}  // namespace config_reader
