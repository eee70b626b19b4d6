/*
 * Converts error and notice severities to and from their protocol text. Both directions use the
 * same two arrays, where the position of a text is the numeric value of its enumerator, so
 * reordering one side alone would mix up severities.
 */
#include "postgre_sql_errors/severity.hpp"

#include <algorithm>
#include <array>

namespace postgre_sql_errors {

namespace {

// Each text is followed by the NUL of its literal.
constexpr std::array<std::string_view, 3> error_texts{std::string_view("ERROR", 6), std::string_view("FATAL", 6),
                                                      std::string_view("PANIC", 6)};
// DEBUG is entry 2, so NoticeSeverity value 2 prints as DEBUG and the bytes "DEBUG" plus NUL parse
// back to 2.
constexpr std::array<std::string_view, 5> notice_texts{std::string_view("WARNING", 8), std::string_view("NOTICE", 7),
                                                       std::string_view("DEBUG", 6), std::string_view("INFO", 5),
                                                       std::string_view("LOG", 4)};

// Reinterprets without copying; the result refers to the same literal.
std::span<const std::byte> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Exact, case-sensitive search. The value must include its NUL, because the stored texts do:
// "ERROR" matches with six bytes and fails with five.
template <typename Severity, std::size_t N>
std::optional<Severity> find(const std::array<std::string_view, N>& texts, std::span<const std::byte> value) noexcept {
    const std::string_view wanted(reinterpret_cast<const char*>(value.data()), value.size());
    const auto found = std::find(texts.begin(), texts.end(), wanted);
    if (found == texts.end()) {
        return std::nullopt;
    }
    // The distance from the start is the enumerator's value.
    return static_cast<Severity>(found - texts.begin());
}

}  // namespace

std::string_view severity_text(ErrorSeverity severity) noexcept {
    // Drops the stored NUL for printing; severity_c_string keeps it.
    const auto text = error_texts[static_cast<std::size_t>(severity)];
    return text.substr(0, text.size() - 1);
}

std::string_view severity_text(NoticeSeverity severity) noexcept {
    const auto text = notice_texts[static_cast<std::size_t>(severity)];
    return text.substr(0, text.size() - 1);
}

std::span<const std::byte> severity_c_string(ErrorSeverity severity) noexcept {
    return as_bytes(error_texts[static_cast<std::size_t>(severity)]);
}

std::span<const std::byte> severity_c_string(NoticeSeverity severity) noexcept {
    return as_bytes(notice_texts[static_cast<std::size_t>(severity)]);
}

std::optional<ErrorSeverity> parse_error_severity(std::span<const std::byte> value) noexcept {
    return find<ErrorSeverity>(error_texts, value);
}

std::optional<NoticeSeverity> parse_notice_severity(std::span<const std::byte> value) noexcept {
    return find<NoticeSeverity>(notice_texts, value);
}

}  // namespace postgre_sql_errors
