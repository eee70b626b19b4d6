/*
 * Builds the reader's errors: each factory fixes the kind, writes the message text at once and
 * stores the position beside it. The position joins the text only in message(), so the factories
 * never mention it themselves. Lists of acceptable names go through expected_names, which keeps
 * unknown-field and unknown-variant messages worded alike.
 */
#include "config_reader/error.hpp"

#include <fmt/format.h>

namespace config_reader {

// Only views the list's array, which is enough because the names are copied into the returned text
// before the call ends.
std::string expected_names(std::initializer_list<std::string_view> names) {
    return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

// The wording depends on the count: "`a`", "`a` or `b`", and from three names on "one of `a`, `b`,
// `c`". Names keep the order they are given in.
std::string expected_names(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "there are no variants";
        case 1: return fmt::format("`{}`", *names.begin());
        case 2: return fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
        default: {
            std::string text = "one of ";
            bool first = true;
            for (const std::string_view name : names) {
                if (!first) {
                    text += ", ";
                }
                first = false;
                text += fmt::format("`{}`", name);
            }
            return text;
        }
    }
}

ReaderError ReaderError::syntax(std::string text, std::optional<Mark> mark) {
    return ReaderError(Kind::Syntax, std::move(text), mark);
}

ReaderError ReaderError::missing_field(std::string_view field, std::optional<Mark> mark) {
    return ReaderError(Kind::MissingField, fmt::format("missing field `{}`", field), mark);
}

ReaderError ReaderError::duplicate_field(std::string_view field, std::optional<Mark> mark) {
    return ReaderError(Kind::DuplicateField, fmt::format("duplicate field `{}`", field), mark);
}

ReaderError ReaderError::unknown_field(std::string_view field, std::initializer_list<std::string_view> expected,
                                       std::optional<Mark> mark) {
    return ReaderError(Kind::UnknownField,
                       fmt::format("unknown field `{}`, expected {}", field, expected_names(expected)), mark);
}

// Takes names gathered at run time, as MapReader does from its fields; the other overload serves
// lists written out in the call.
ReaderError ReaderError::unknown_field(std::string_view field, std::span<const std::string_view> expected,
                                       std::optional<Mark> mark) {
    return ReaderError(Kind::UnknownField,
                       fmt::format("unknown field `{}`, expected {}", field, expected_names(expected)), mark);
}

ReaderError ReaderError::unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected,
                                         std::optional<Mark> mark) {
    return ReaderError(Kind::UnknownVariant,
                       fmt::format("unknown variant `{}`, expected {}", variant, expected_names(expected)), mark);
}

// For a node of the wrong kind, such as a sequence where a string is needed. Both the description
// and the position come from `found`.
ReaderError ReaderError::invalid_type(const Value& found, std::string_view expected) {
    return ReaderError(Kind::InvalidType, fmt::format("invalid type: {}, expected {}", found.unexpected(), expected),
                       found.mark());
}

// For a node of the right kind whose content doesn't fit: read_u16 reports 70000 as "invalid
// value: integer `70000`, expected u16".
ReaderError ReaderError::invalid_value(const Value& found, std::string_view expected) {
    return ReaderError(Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found.unexpected(), expected),
                       found.mark());
}

// For callers that have a description instead of a Value: `found` goes into the message as it
// stands, without quotes added, and the position must be passed separately.
ReaderError ReaderError::invalid_type_text(std::string_view found, std::string_view expected,
                                           std::optional<Mark> mark) {
    return ReaderError(Kind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected), mark);
}

ReaderError ReaderError::invalid_value_text(std::string_view found, std::string_view expected,
                                            std::optional<Mark> mark) {
    return ReaderError(Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected), mark);
}

ReaderError ReaderError::invalid_length(std::size_t length, std::string_view expected, std::optional<Mark> mark) {
    return ReaderError(Kind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected), mark);
}

ReaderError ReaderError::untagged_enum(std::string_view enum_name, std::optional<Mark> mark) {
    return ReaderError(Kind::UntaggedEnum, fmt::format("data did not match any variant of untagged enum {}", enum_name),
                       mark);
}

ReaderError ReaderError::flattened_enum(std::string_view enum_name, std::optional<Mark> mark) {
    return ReaderError(Kind::FlattenedEnum, fmt::format("no variant of enum {} found in flattened data", enum_name),
                       mark);
}

// The text is kept as given and never used as a format string, so braces in it stay literal.
ReaderError ReaderError::custom(std::string text, std::optional<Mark> mark) {
    return ReaderError(Kind::Custom, std::move(text), mark);
}

std::string ReaderError::message() const {
    if (!mark_) {
        return text_;
    }
    return fmt::format("{} at line {} column {}", text_, mark_->line, mark_->column);
}

}  // namespace config_reader
