#pragma once
// A NoticeResponse body made readable: its fields' display texts, one per
// line. A field that cannot be parsed is shown as "[Invalid error field: {}]"
// and ends the text; bytes after the terminator are only logged.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace protocol {

struct NoticeBody {
    std::span<const std::byte> body;
};

std::string display_text(NoticeBody notice);

}  // namespace protocol

template <>
struct fmt::formatter<protocol::NoticeBody> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(protocol::NoticeBody notice, FormatContext& ctx) const {
        const std::string text = protocol::display_text(notice);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
