#pragma once
// A parsed YAML document as plain values: scalars are already resolved to
// null, booleans, integers, floats or strings (YAML 1.2 core schema; quoted
// scalars are always strings), and every node keeps its position in the text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace config_reader {

// 1-based line and column of a node in the YAML text.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
    bool operator==(const Mark&) const = default;
};

struct Entry;

class Value {
public:
    enum class Kind { Null, Bool, Integer, Float, String, Sequence, Mapping, Tagged };

    Value() = default;  // null without position

    static Value null(std::optional<Mark> mark = {});
    static Value boolean(bool value, std::optional<Mark> mark = {});
    // `negative` with `magnitude` 0 is 0.
    static Value integer(bool negative, std::uint64_t magnitude, std::optional<Mark> mark = {});
    static Value floating(double value, std::optional<Mark> mark = {});
    static Value string(std::string value, std::optional<Mark> mark = {});
    static Value sequence(std::vector<Value> items, std::optional<Mark> mark = {});
    static Value mapping(std::vector<Entry> entries, std::optional<Mark> mark = {});
    // `tag` without the leading "!" (`!file x` has the tag "file").
    static Value tagged(std::string tag, Value inner, std::optional<Mark> mark = {});

    Kind kind() const noexcept { return kind_; }
    const std::optional<Mark>& mark() const noexcept { return mark_; }

    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }
    bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }

    // Valid for the matching kind only.
    bool as_bool() const noexcept { return bool_; }
    bool is_negative() const noexcept { return negative_; }
    std::uint64_t magnitude() const noexcept { return magnitude_; }
    double as_double() const noexcept { return double_; }
    const std::string& as_string() const noexcept { return text_; }
    const std::vector<Value>& items() const noexcept { return items_; }
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    const std::string& tag() const noexcept { return text_; }
    const Value& tagged_value() const noexcept { return *inner_; }

    // A scalar as written in the text ("0x1f", "true", "~"); for a string its
    // contents. Empty for collections and values made without a text.
    const std::string& scalar_text() const noexcept { return kind_ == Kind::String ? text_ : source_; }
    Value with_scalar_text(std::string text) &&;

    // The value as an "invalid type"/"invalid value" message shows it:
    // string "x", integer `5`, floating point `1.5`, boolean `true`,
    // unit value, sequence, map, enum.
    std::string unexpected() const;

    // Deep equality of kind and content; positions do not count.
    bool same_as(const Value& other) const;

private:
    Kind kind_ = Kind::Null;
    std::optional<Mark> mark_;
    bool bool_ = false;
    bool negative_ = false;
    std::uint64_t magnitude_ = 0;
    double double_ = 0;
    std::string text_;
    std::string source_;
    std::vector<Value> items_;
    std::vector<Entry> entries_;
    std::shared_ptr<const Value> inner_;  // never changed after creation
};

struct Entry {
    Value key;
    Value value;
};

}  // namespace config_reader
