#pragma once
// One ErrorResponse as a record. The parsed form (`PostgreErrorView`) holds
// views into the body it was parsed from and must not outlive it; the owned
// form (`PostgreError`) holds copies of all its bytes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "c_strings/c_string.hpp"
#include "errors/error.hpp"
#include "postgre_sql_errors/response_field.hpp"
#include "postgre_sql_errors/severity.hpp"
#include "postgre_sql_errors/sql_state.hpp"

namespace postgre_sql_errors {

template <typename Text>
struct BasicPostgreError {
    ErrorSeverity severity;
    SqlState sqlstate_code;
    std::optional<Text> message;
    // Every other field, in the order received.
    std::vector<ResponseField<ErrorSeverity, Text>> other_fields;
};

using PostgreErrorView = BasicPostgreError<c_strings::CStr>;
using PostgreError = BasicPostgreError<c_strings::CString>;

template <typename Text>
PostgreError clone_postgre_error(const BasicPostgreError<Text>& record) {
    PostgreError owned{record.severity, record.sqlstate_code, std::nullopt, {}};
    if (record.message) {
        owned.message.emplace(c_strings::CStr(*record.message));
    }
    owned.other_fields.reserve(record.other_fields.size());
    for (const auto& field : record.other_fields) {
        owned.other_fields.push_back(to_owned(field));
    }
    return owned;
}

template <typename Text>
void push_error_field(BasicPostgreError<Text>& record, ResponseField<ErrorSeverity, Text> field) {
    record.other_fields.push_back(std::move(field));
}

// The record sent to a client whose password was wrong: FATAL, 28P01,
// "Invalid password".
PostgreError invalid_password_error();

// "[FATAL] [28P01] Invalid password" and "\n  - Detail: x" per other field;
// "(no message)" when the message is absent.
template <typename Text>
std::string display_text(const BasicPostgreError<Text>& record) {
    std::string text = fmt::format(
        "[{}] [{}] {}", record.severity, record.sqlstate_code,
        record.message ? c_strings::lossy_utf8(c_strings::CStr(*record.message).bytes()) : std::string("(no message)"));
    for (const auto& field : record.other_fields) {
        text += "\n  - ";
        text += display_text(field);
    }
    return text;
}

// The multi-line debug layout:
//   PostgreError {
//       severity: FATAL,
//       sqlstate_code: InvalidAuthorizationSpecification(InvalidPassword),
//       message: Some("Invalid password"),
//       other_fields: [Detail("x")],
//   }
template <typename Text>
std::string debug_text(const BasicPostgreError<Text>& record) {
    std::string fields;
    for (const auto& field : record.other_fields) {
        if (!fields.empty()) {
            fields += ", ";
        }
        fields += debug_text(field);
    }
    const std::string message = record.message
                                    ? fmt::format("Some({})",
                                                  c_strings::quoted_escaped(c_strings::CStr(*record.message).bytes()))
                                    : std::string("None");
    return fmt::format(
        "PostgreError {{\n    severity: {},\n    sqlstate_code: {},\n    message: {},\n    other_fields: [{}],\n}}",
        record.severity, record.sqlstate_code.debug_text(), message, fields);
}

// An owned record as the cause of another error.
class PostgreErrorCause final : public errors::Error {
public:
    explicit PostgreErrorCause(PostgreError record) : record(std::move(record)) {}
    std::string message() const override { return display_text(record); }

    PostgreError record;
};

}  // namespace postgre_sql_errors

template <typename Text>
struct fmt::formatter<postgre_sql_errors::BasicPostgreError<Text>> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const postgre_sql_errors::BasicPostgreError<Text>& record, FormatContext& ctx) const {
        const std::string text = postgre_sql_errors::display_text(record);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
