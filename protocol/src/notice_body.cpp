/*
 * Turns the body of a notice response into readable text with one line per field. display_text
 * walks the body as a run of code bytes, each followed by its value, until a zero code ends it;
 * parse_response_field moves `rest` past the value it reads. has_untranslated_severity looks ahead
 * on its own copy of that span, so the main walk keeps its place.
 */
#include "protocol/notice_body.hpp"

#include "logging/logger.hpp"
#include "postgre_sql_errors/parse.hpp"

namespace protocol {

namespace {

using postgre_sql_errors::NoticeSeverity;
using postgre_sql_errors::field::ParseError;

// Whether the fields in `rest` hold a readable untranslated severity 'V'.
bool has_untranslated_severity(std::span<const std::byte> rest) {
    while (!rest.empty()) {
        const auto code = std::to_integer<std::uint8_t>(rest.front());
        rest = rest.subspan(1);
        if (code == 0) {
            return false;
        }
        const auto field = postgre_sql_errors::parse_response_field<NoticeSeverity>(code, rest);
        if (!field) {
            return false;
        }
        if (code == 'V') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string display_text(NoticeBody notice) {
    std::string text;
    bool first = true;
    bool untranslated_shown = false;
    auto rest = notice.body;
    // A body that runs out without a zero code ends the loop quietly, with the text gathered so
    // far.
    while (!rest.empty()) {
        const auto code = std::to_integer<std::uint8_t>(rest.front());
        rest = rest.subspan(1);
        if (code == 0) {
            if (!rest.empty()) {
                TYRN_LOG_WARN("protocol::notice",
                              "Terminator message detected, but notice response contains additional {} byte(s)",
                              rest.size());
            }
            break;
        }
        const auto field = postgre_sql_errors::parse_response_field<NoticeSeverity>(code, rest);
        // A localised 'S' that is not one of the known texts is left out when
        // the message's untranslated 'V' (before or after it) is shown instead.
        if (!field && code == 'S' && field.error().kind() == ParseError::Kind::UnknownSeverity &&
            (untranslated_shown || has_untranslated_severity(rest))) {
            // Skipping here leaves `first` alone, so an omitted field adds no blank line.
            continue;
        }
        untranslated_shown = untranslated_shown || (field && code == 'V');
        if (!first) {
            text += '\n';
        }
        first = false;
        if (!field) {
            text += fmt::format("[Invalid error field: {}]", field.error().message());
            // Once a field has failed, the start of the next one is unknown, so the walk stops
            // after this marker.
            break;
        }
        text += postgre_sql_errors::display_text(*field);
    }
    return text;
}

}  // namespace protocol
