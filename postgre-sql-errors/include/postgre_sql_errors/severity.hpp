#pragma once
// The two severity scales: of ErrorResponse and of NoticeResponse. Each
// severity is sent as its text and a NUL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace postgre_sql_errors {

enum class ErrorSeverity : std::uint8_t { ERROR, FATAL, PANIC };

enum class NoticeSeverity : std::uint8_t { WARNING, NOTICE, DEBUG, INFO, LOG };

// "ERROR", "FATAL", ... (also the debug texts).
std::string_view severity_text(ErrorSeverity severity) noexcept;
std::string_view severity_text(NoticeSeverity severity) noexcept;
// The text and its NUL.
std::span<const std::byte> severity_c_string(ErrorSeverity severity) noexcept;
std::span<const std::byte> severity_c_string(NoticeSeverity severity) noexcept;

// The value with its NUL must be exactly one of the texts with its NUL.
std::optional<ErrorSeverity> parse_error_severity(std::span<const std::byte> value) noexcept;
std::optional<NoticeSeverity> parse_notice_severity(std::span<const std::byte> value) noexcept;

}  // namespace postgre_sql_errors

template <typename Severity>
requires std::is_same_v<Severity, postgre_sql_errors::ErrorSeverity> ||
    std::is_same_v<Severity, postgre_sql_errors::NoticeSeverity>
struct fmt::formatter<Severity> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Severity severity, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(postgre_sql_errors::severity_text(severity), ctx);
    }
};
