#include "protocol/notice_body.hpp"

#include "logging/logger.hpp"
#include "postgre_sql_errors/parse.hpp"

namespace protocol {

std::string display_text(NoticeBody notice) {
    std::string text;
    bool first = true;
    auto rest = notice.body;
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
        const auto field = postgre_sql_errors::parse_response_field<postgre_sql_errors::NoticeSeverity>(code, rest);
        if (!first) {
            text += '\n';
        }
        first = false;
        if (!field) {
            text += fmt::format("[Invalid error field: {}]", field.error().message());
            break;
        }
        text += postgre_sql_errors::display_text(*field);
    }
    return text;
}

}  // namespace protocol
