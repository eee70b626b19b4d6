#pragma once
// The reader's error: one message of a fixed form and, where the YAML text
// gives one, the position of the offending node. Displayed as the message,
// followed by " at line L column C" when the position is known.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config_reader/value.hpp"
#include "errors/error.hpp"

namespace config_reader {

class ReaderError final : public errors::Error {
public:
    enum class Kind {
        Syntax,          // the YAML parser's own message
        MissingField,    // missing field `{}`
        DuplicateField,  // duplicate field `{}`
        UnknownField,    // unknown field `{}`, expected {}
        UnknownVariant,  // unknown variant `{}`, expected {}
        InvalidType,     // invalid type: {}, expected {}
        InvalidValue,    // invalid value: {}, expected {}
        InvalidLength,   // invalid length {}, expected {}
        UntaggedEnum,    // data did not match any variant of untagged enum {}
        FlattenedEnum,   // no variant of enum {} found in flattened data
        Custom,          // a reader's own sentence
    };

    static ReaderError syntax(std::string text, std::optional<Mark> mark);
    static ReaderError missing_field(std::string_view field, std::optional<Mark> mark = {});
    static ReaderError duplicate_field(std::string_view field, std::optional<Mark> mark = {});
    // `expected` lists the known names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
    static ReaderError unknown_field(std::string_view field, std::initializer_list<std::string_view> expected,
                                     std::optional<Mark> mark = {});
    static ReaderError unknown_field(std::string_view field, std::span<const std::string_view> expected,
                                     std::optional<Mark> mark = {});
    static ReaderError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected,
                                       std::optional<Mark> mark = {});
    // The found value is shown by `Value::unexpected()`; the mark is the value's.
    static ReaderError invalid_type(const Value& found, std::string_view expected);
    static ReaderError invalid_value(const Value& found, std::string_view expected);
    // For a found part that is not a whole value (e.g. "unit variant").
    static ReaderError invalid_type_text(std::string_view found, std::string_view expected,
                                         std::optional<Mark> mark = {});
    static ReaderError invalid_value_text(std::string_view found, std::string_view expected,
                                          std::optional<Mark> mark = {});
    static ReaderError invalid_length(std::size_t length, std::string_view expected, std::optional<Mark> mark = {});
    static ReaderError untagged_enum(std::string_view enum_name, std::optional<Mark> mark = {});
    static ReaderError flattened_enum(std::string_view enum_name, std::optional<Mark> mark = {});
    static ReaderError custom(std::string text, std::optional<Mark> mark = {});

    Kind kind() const noexcept { return kind_; }
    // The message without the position.
    const std::string& text() const noexcept { return text_; }
    const std::optional<Mark>& mark() const noexcept { return mark_; }

    std::string message() const override;

private:
    ReaderError(Kind kind, std::string text, std::optional<Mark> mark)
        : kind_(kind), text_(std::move(text)), mark_(mark) {}

    Kind kind_;
    std::string text_;
    std::optional<Mark> mark_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", "there are no variants".
std::string expected_names(std::initializer_list<std::string_view> names);
std::string expected_names(std::span<const std::string_view> names);

template <typename T>
using ReadResult = errors::Result<T, ReaderError>;

// The value of a successful read passed through `f`; an error stays as it is.
template <typename T, typename F>
auto map_value(ReadResult<T>&& result, F&& f) -> ReadResult<std::decay_t<std::invoke_result_t<F, T&&>>> {
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    return f(std::move(*result));
}

}  // namespace config_reader
