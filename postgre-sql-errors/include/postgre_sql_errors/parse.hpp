#pragma once
// Parsing ErrorResponse bodies and single fields. The parsed record and its
// fields are views into the body; only the error paths copy a value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "postgre_sql_errors/response_field.hpp"

namespace postgre_sql_errors {

namespace field {

// Why one field could not be parsed.
class ParseError final : public errors::Error {
public:
    struct NoEndOfString {
        std::uint8_t code;
    };
    struct UnknownSeverity {
        c_strings::CString value;
    };
    struct UnknownSqlCode {
        c_strings::CString value;
    };

    // In the order of the variants.
    enum class Kind { NoEndOfString, UnknownSeverity, UnknownSqlCode };
    using Variant = std::variant<NoEndOfString, UnknownSeverity, UnknownSqlCode>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    ParseError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;

private:
    Variant variant_;
};

}  // namespace field

// Why a whole ErrorResponse body could not be parsed.
class ParseError final : public errors::Error {
public:
    struct ReadingIO {
        errors::IoError source;
    };
    struct FieldError {
        field::ParseError source;
    };
    struct FieldMissing {
        std::string field;
    };

    // In the order of the variants.
    enum class Kind { ReadingIO, FieldError, FieldMissing };
    using Variant = std::variant<ReadingIO, FieldError, FieldMissing>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    ParseError(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    const Variant& variant() const noexcept { return variant_; }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
};

// One field whose field-type byte `code` was already taken from the body;
// `rest` is the rest of the body and moves past the value on success. The
// error form for ErrorSeverity, the notice form for NoticeSeverity.
template <typename SeverityT>
errors::Result<ResponseField<SeverityT, c_strings::CStr>, field::ParseError> parse_response_field(
    std::uint8_t code, std::span<const std::byte>& rest);

extern template errors::Result<ErrorFieldView, field::ParseError> parse_response_field<ErrorSeverity>(
    std::uint8_t, std::span<const std::byte>&);
extern template errors::Result<NoticeFieldView, field::ParseError> parse_response_field<NoticeSeverity>(
    std::uint8_t, std::span<const std::byte>&);

// The body of an ErrorResponse (after its type byte and length).
errors::Result<PostgreErrorView, ParseError> parse_error_response(std::span<const std::byte> body);

}  // namespace postgre_sql_errors
