#pragma once
// One field of an ErrorResponse or NoticeResponse. The error form carries an
// `ErrorSeverity`, the notice form a `NoticeSeverity`; values are C strings,
// borrowed (`c_strings::CStr`, views into a received body) or owned
// (`c_strings::CString`). Numeric fields stay the texts received.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "c_strings/c_string.hpp"
#include "postgre_sql_errors/severity.hpp"
#include "postgre_sql_errors/sql_state.hpp"

namespace postgre_sql_errors {

// In the order of the variants.
enum class FieldKind : std::uint8_t {
    Severity,
    Detail,
    Hint,
    Position,
    InternalPosition,
    InternalQuery,
    Where,
    SchemaName,
    TableName,
    ColumnName,
    DataTypeName,
    ConstraintName,
    FileName,
    Line,
    Routine,
    SqlCode,
    Message,
    SourceMessage,
    Custom,
};

// "Detail", "SqlCode", ...
std::string_view field_kind_name(FieldKind kind) noexcept;
// The text shown before the value: "Detail: "; empty for Message,
// SourceMessage and Custom.
std::string_view field_label(FieldKind kind) noexcept;
// The field-type byte written for the kind ('V' for Severity); Custom writes its id.
std::uint8_t field_code(FieldKind kind) noexcept;
// The kind a field-type byte is read as ('S' and 'V' both as Severity);
// any byte not named is Custom.
FieldKind field_kind_of_code(std::uint8_t code) noexcept;

template <typename SeverityT, typename Text>
struct ResponseField {
    FieldKind kind;
    // SeverityT for Severity, SqlState for SqlCode, the C string for every other kind.
    std::variant<SeverityT, SqlState, Text> value;
    // The field-type byte of a Custom field.
    std::uint8_t id = 0;

    static ResponseField severity(SeverityT severity) { return {FieldKind::Severity, severity}; }
    static ResponseField sql_code(SqlState code) { return {FieldKind::SqlCode, code}; }
    static ResponseField text(FieldKind kind, Text value) { return {kind, std::move(value)}; }
    static ResponseField custom(std::uint8_t id, Text data) { return {FieldKind::Custom, std::move(data), id}; }

    const SeverityT* severity_value() const noexcept { return std::get_if<SeverityT>(&value); }
    const SqlState* sql_code_value() const noexcept { return std::get_if<SqlState>(&value); }
    const Text* text_value() const noexcept { return std::get_if<Text>(&value); }
};

using ErrorFieldView = ResponseField<ErrorSeverity, c_strings::CStr>;
using ErrorField = ResponseField<ErrorSeverity, c_strings::CString>;
using NoticeFieldView = ResponseField<NoticeSeverity, c_strings::CStr>;

// An owned copy; the field keeps its variant.
template <typename SeverityT, typename Text>
ResponseField<SeverityT, c_strings::CString> to_owned(const ResponseField<SeverityT, Text>& field) {
    if (const Text* text = field.text_value()) {
        return {field.kind, c_strings::CString(c_strings::CStr(*text)), field.id};
    }
    if (const SeverityT* severity = field.severity_value()) {
        return {field.kind, *severity, field.id};
    }
    return {field.kind, *field.sql_code_value(), field.id};
}

// The label and the value: "Detail: x", "Sql code: 28P01",
// "Custom #88 ('X'): abc"; C-string values as lossy UTF-8 without the NUL.
template <typename SeverityT, typename Text>
std::string display_text(const ResponseField<SeverityT, Text>& field) {
    if (const SeverityT* severity = field.severity_value()) {
        return fmt::format("{}{}", field_label(field.kind), *severity);
    }
    if (const SqlState* code = field.sql_code_value()) {
        return fmt::format("{}{}", field_label(field.kind), *code);
    }
    const auto value = c_strings::lossy_utf8(c_strings::CStr(*field.text_value()).bytes());
    if (field.kind == FieldKind::Custom) {
        return fmt::format("Custom #{} ({}): {}", field.id, c_strings::char_literal(field.id), value);
    }
    return fmt::format("{}{}", field_label(field.kind), value);
}

// The variant name with the value: Detail("x"), Severity(ERROR),
// SqlCode(InvalidAuthorizationSpecification(InvalidPassword)),
// Custom { id: 88, data: "abc" }.
template <typename SeverityT, typename Text>
std::string debug_text(const ResponseField<SeverityT, Text>& field) {
    if (const SeverityT* severity = field.severity_value()) {
        return fmt::format("{}({})", field_kind_name(field.kind), *severity);
    }
    if (const SqlState* code = field.sql_code_value()) {
        return fmt::format("{}({})", field_kind_name(field.kind), code->debug_text());
    }
    const auto value = c_strings::quoted_escaped(c_strings::CStr(*field.text_value()).bytes());
    if (field.kind == FieldKind::Custom) {
        return fmt::format("Custom {{ id: {}, data: {} }}", field.id, value);
    }
    return fmt::format("{}({})", field_kind_name(field.kind), value);
}

}  // namespace postgre_sql_errors

template <typename SeverityT, typename Text>
struct fmt::formatter<postgre_sql_errors::ResponseField<SeverityT, Text>> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const postgre_sql_errors::ResponseField<SeverityT, Text>& field, FormatContext& ctx) const {
        const std::string text = postgre_sql_errors::display_text(field);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
