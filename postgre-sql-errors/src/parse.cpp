/*
 * Decodes the body of an ErrorResponse into a PostgreErrorView, or says why it cannot.
 * parse_error_response reads one type byte at a time and hands the rest to parse_response_field,
 * which takes one NUL-terminated value off the front and moves the shared `rest` span past it.
 * Severity, code and message are picked out and every other field is collected in the order
 * received. Texts in a successful result borrow from the body, which must outlive it, while errors
 * own copies of the offending text.
 */
#include "postgre_sql_errors/parse.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "logging/logger.hpp"

namespace postgre_sql_errors {

namespace field {

std::string ParseError::message() const {
    struct Visitor {
        std::string operator()(const NoEndOfString& e) const {
            return fmt::format("Termination zero byte not found (field id '{}')", c_strings::latin1_char(e.code));
        }
        std::string operator()(const UnknownSeverity& e) const {
            return fmt::format("Unknown severity message: {}", c_strings::quoted_escaped(e.value.bytes()));
        }
        std::string operator()(const UnknownSqlCode& e) const {
            return fmt::format("Unknown SQL error code: {}", c_strings::quoted_escaped(e.value.bytes()));
        }
    };
    return std::visit(Visitor{}, variant());
}

}  // namespace field

std::string ParseError::message() const {
    struct Visitor {
        std::string operator()(const ReadingIO&) const { return "I/O while parsing a buffer"; }
        std::string operator()(const FieldError&) const { return "Field parsing error"; }
        std::string operator()(const FieldMissing& e) const {
            return fmt::format("Mandatory field `{}` missing", e.field);
        }
    };
    return std::visit(Visitor{}, variant());
}

namespace {

// The pointer parameter is only a tag: the caller passes a typed null so that overload resolution
// picks the right severity scale inside the template. It is never dereferenced.
std::optional<ErrorSeverity> parse_severity(ErrorSeverity*, std::span<const std::byte> value) noexcept {
    return parse_error_severity(value);
}

std::optional<NoticeSeverity> parse_severity(NoticeSeverity*, std::span<const std::byte> value) noexcept {
    return parse_notice_severity(value);
}

}  // namespace

template <typename SeverityT>
errors::Result<ResponseField<SeverityT, c_strings::CStr>, field::ParseError> parse_response_field(
    std::uint8_t code, std::span<const std::byte>& rest) {
    using Field = ResponseField<SeverityT, c_strings::CStr>;
    // The caller has already removed the type byte. For "ERROR", NUL, "C28P01", NUL the search
    // stops at offset 5, length becomes 6, and rest then begins at 'C'. Without a NUL the function
    // returns with rest unchanged.
    const auto nul = std::find(rest.begin(), rest.end(), std::byte{0});
    if (nul == rest.end()) {
        return std::unexpected(field::ParseError::NoEndOfString{code});
    }
    const auto length = static_cast<std::size_t>(nul - rest.begin()) + 1;
    // The dereference relies on the slice ending at the first NUL found, so it has exactly one NUL
    // and that one is last.
    const auto value = *c_strings::CStr::from_bytes_with_nul(rest.first(length));
    // Advanced before the value is interpreted, so even after an unknown severity or code rest
    // stands at the next field. parse_error_response needs this to carry on after an unreadable
    // 'S'.
    rest = rest.subspan(length);

    const FieldKind kind = field_kind_of_code(code);
    switch (kind) {
        case FieldKind::Severity: {
            const auto severity = parse_severity(static_cast<SeverityT*>(nullptr), value.bytes_with_nul());
            if (!severity) {
                return std::unexpected(field::ParseError::UnknownSeverity{c_strings::CString(value)});
            }
            return Field::severity(*severity);
        }
        case FieldKind::SqlCode: {
            const auto state = parse_sql_state(value.bytes_with_nul());
            if (!state) {
                return std::unexpected(field::ParseError::UnknownSqlCode{c_strings::CString(value)});
            }
            return Field::sql_code(*state);
        }
        case FieldKind::Custom: return Field::custom(code, value);
        default: return Field::text(kind, value);
    }
}

// The template body lives in this source file, so other translation units can link only against
// the two severity scales instantiated here.
template errors::Result<ErrorFieldView, field::ParseError> parse_response_field<ErrorSeverity>(
    std::uint8_t, std::span<const std::byte>&);
template errors::Result<NoticeFieldView, field::ParseError> parse_response_field<NoticeSeverity>(
    std::uint8_t, std::span<const std::byte>&);

errors::Result<PostgreErrorView, ParseError> parse_error_response(std::span<const std::byte> body) {
    std::optional<ErrorSeverity> severity;
    std::optional<SqlState> code;
    std::optional<c_strings::CStr> message;
    std::vector<ErrorFieldView> other_fields;
    // Servers send the localised severity 'S' before the untranslated 'V':
    // an 'S' we cannot read only fails the record when no 'V' follows.
    std::optional<field::ParseError> unreadable_localised_severity;

    std::span<const std::byte> rest = body;
    while (true) {
        // A body must end with a zero type byte; an empty body, or one that stops after a complete
        // field, ends here.
        if (rest.empty()) {
            return std::unexpected(ParseError::ReadingIO{
                errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "failed to fill whole buffer")});
        }
        const auto type = static_cast<std::uint8_t>(rest.front());
        rest = rest.subspan(1);
        if (type == 0) {
            if (!rest.empty()) {
                TYRN_LOG_DEBUG("postgre_sql_errors",
                               "Terminator byte in error/notice message detected, but {} bytes still remaining",
                               rest.size());
            }
            break;
        }
        auto field = parse_response_field<ErrorSeverity>(type, rest);
        if (!field) {
            // Only an unknown severity text under 'S' is put aside. A missing NUL, or an
            // unreadable 'V', fails at once.
            if (type == 'S' && field.error().kind() == field::ParseError::Kind::UnknownSeverity) {
                unreadable_localised_severity = std::move(field.error());
                continue;
            }
            return std::unexpected(ParseError::FieldError{std::move(field.error())});
        }
        switch (field->kind) {
            // Repeated fields overwrite, so the last readable one wins: a 'V' after a readable 'S'
            // replaces its value.
            case FieldKind::Severity: severity = *field->severity_value(); break;
            case FieldKind::SqlCode: code = *field->sql_code_value(); break;
            case FieldKind::Message: message = *field->text_value(); break;
            default: other_fields.push_back(std::move(*field)); break;
        }
    }

    if (!severity) {
        // Reports the unreadable text in preference to a missing field, since a severity was in
        // fact sent.
        if (unreadable_localised_severity) {
            return std::unexpected(ParseError::FieldError{std::move(*unreadable_localised_severity)});
        }
        return std::unexpected(ParseError::FieldMissing{"severity"});
    }
    if (!code) {
        return std::unexpected(ParseError::FieldMissing{"sqlstate_code"});
    }
    // message goes in as an optional: unlike severity and code, its absence is not an error.
    return PostgreErrorView{*severity, *code, message, std::move(other_fields)};
}

}  // namespace postgre_sql_errors
