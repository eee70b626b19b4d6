#pragma once
// Parsing ErrorResponse bodies and single fields. The parsed record and its
// fields are views into the body; only the error paths copy a value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "errors/variant_error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"
#include "postgre_sql_errors/response_field.hpp"

namespace postgre_sql_errors {

namespace field {

// The variants of `ParseError`, named again inside it.
namespace parse_error_variants {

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

}  // namespace parse_error_variants

// Why one field could not be parsed.
class ParseError final
    : public errors::VariantError<parse_error_variants::Kind, parse_error_variants::NoEndOfString,
                                  parse_error_variants::UnknownSeverity, parse_error_variants::UnknownSqlCode> {
public:
    using NoEndOfString = parse_error_variants::NoEndOfString;
    using UnknownSeverity = parse_error_variants::UnknownSeverity;
    using UnknownSqlCode = parse_error_variants::UnknownSqlCode;
    using VariantError::VariantError;

    std::string message() const override;
};

}  // namespace field

// The variants of `ParseError`, named again inside it.
namespace parse_error_variants {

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

}  // namespace parse_error_variants

// Why a whole ErrorResponse body could not be parsed.
class ParseError final
    : public errors::VariantError<parse_error_variants::Kind, parse_error_variants::ReadingIO,
                                  parse_error_variants::FieldError, parse_error_variants::FieldMissing> {
public:
    using ReadingIO = parse_error_variants::ReadingIO;
    using FieldError = parse_error_variants::FieldError;
    using FieldMissing = parse_error_variants::FieldMissing;
    using VariantError::VariantError;

    std::string message() const override;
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
