/*
 * Builds, describes and compares the nodes of a parsed configuration tree. Static factories set
 * the kind together with the fields that kind uses, and `unexpected` and `same_as` switch on the
 * kind to decide which fields to read. `text_` does double duty, holding the content of a string
 * or the tag name of a tagged value. The optional mark travels with a node but plays no part in
 * its description or in equality.
 */
#include "config_reader/value.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace config_reader {

namespace {

// Non-finite values are handled first because their text has no dot and would otherwise gain a
// ".0". The suffix keeps whole floats distinct from integers in messages: a bare "3" becomes
// "3.0", while "1e+20" stays as it is.
std::string float_text(double value) {
    if (value != value) {
        return "NaN";
    }
    if (value == std::numeric_limits<double>::infinity()) {
        return "inf";
    }
    if (value == -std::numeric_limits<double>::infinity()) {
        return "-inf";
    }
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

// Leaves `kind_` untouched, so this yields a null only while a default-constructed Value has
// Kind::Null.
Value Value::null(std::optional<Mark> mark) {
    Value v;
    v.mark_ = mark;
    return v;
}

Value Value::boolean(bool value, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = value;
    v.mark_ = mark;
    return v;
}

Value Value::integer(bool negative, std::uint64_t magnitude, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Integer;
    // Drops the sign of zero, so -0 and 0 compare equal and both print as `0`.
    v.negative_ = negative && magnitude != 0;
    v.magnitude_ = magnitude;
    // The double is an approximation above 2^53: 9007199254740993 becomes 9007199254740992.
    // Comparison and messages therefore use the exact sign and magnitude.
    v.double_ = v.negative_ ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    v.mark_ = mark;
    return v;
}

Value Value::floating(double value, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Float;
    v.double_ = value;
    v.mark_ = mark;
    return v;
}

Value Value::string(std::string value, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(value);
    v.mark_ = mark;
    return v;
}

Value Value::sequence(std::vector<Value> items, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Sequence;
    v.items_ = std::move(items);
    v.mark_ = mark;
    return v;
}

Value Value::mapping(std::vector<Entry> entries, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Mapping;
    v.entries_ = std::move(entries);
    v.mark_ = mark;
    return v;
}

Value Value::tagged(std::string tag, Value inner, std::optional<Mark> mark) {
    Value v;
    v.kind_ = Kind::Tagged;
    v.text_ = std::move(tag);
    // A Value cannot contain another Value directly, so the inner one lives behind a pointer to
    // const.
    v.inner_ = std::make_shared<const Value>(std::move(inner));
    v.mark_ = mark;
    return v;
}

// Callable only on an rvalue, because it moves the whole object into the result. The stored text
// is ignored by `same_as` and `unexpected`.
Value Value::with_scalar_text(std::string text) && {
    source_ = std::move(text);
    return std::move(*this);
}

std::string Value::unexpected() const {
    switch (kind_) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return fmt::format("boolean `{}`", bool_);
        case Kind::Integer: return fmt::format("integer `{}{}`", negative_ ? "-" : "", magnitude_);
        case Kind::Float: return fmt::format("floating point `{}`", float_text(double_));
        case Kind::String: return "string " + errors::quoted(text_);
        case Kind::Sequence: return "sequence";
        case Kind::Mapping: return "map";
        case Kind::Tagged: return "enum";
    }
    return "value";
}

// Compares structure recursively. Kinds must match first, so integer 1 and float 1.0 differ.
bool Value::same_as(const Value& other) const {
    if (kind_ != other.kind_) {
        return false;
    }
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return bool_ == other.bool_;
        case Kind::Integer: return negative_ == other.negative_ && magnitude_ == other.magnitude_;
        // NaN never equals itself under ==, so the second test makes two NaN values count as the
        // same.
        case Kind::Float: return double_ == other.double_ || (double_ != double_ && other.double_ != other.double_);
        case Kind::String: return text_ == other.text_;
        case Kind::Sequence:
            if (items_.size() != other.items_.size()) {
                return false;
            }
            for (std::size_t i = 0; i < items_.size(); ++i) {
                if (!items_[i].same_as(other.items_[i])) {
                    return false;
                }
            }
            return true;
        case Kind::Mapping:
            if (entries_.size() != other.entries_.size()) {
                return false;
            }
            // Entries are compared pairwise by position, so {a: 1, b: 2} and {b: 2, a: 1} are not
            // the same.
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (!entries_[i].key.same_as(other.entries_[i].key) ||
                    !entries_[i].value.same_as(other.entries_[i].value)) {
                    return false;
                }
            }
            return true;
        case Kind::Tagged: return text_ == other.text_ && inner_->same_as(*other.inner_);
    }
    return false;
}

}  // namespace config_reader
