#pragma once
// Byte classes of the lexer and bounds-checked access to the statement.

#include <cstddef>
#include <string_view>

namespace sql_lexer::characters {

// Past the last byte every read gives `end_of_input`, so no scan can leave
// the statement.
inline constexpr int end_of_input = -1;

class Text {
public:
    explicit Text(std::string_view bytes) noexcept : bytes_(bytes) {}

    int at(std::size_t offset) const noexcept {
        return offset < bytes_.size() ? static_cast<unsigned char>(bytes_[offset]) : end_of_input;
    }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::string_view bytes() const noexcept { return bytes_; }

private:
    std::string_view bytes_;
};

constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_letter(int c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Vertical tab is deliberately not white space.
constexpr bool is_white_space(int c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

constexpr bool is_operator_char(int c) noexcept {
    return c >= 0 && std::string_view("~!@#^&|`?+-*/%<>=").find(static_cast<char>(c)) != std::string_view::npos;
}

// An operator longer than one character may end in + or - only when it
// holds one of these.
constexpr bool is_special_operator_char(int c) noexcept {
    return c >= 0 && std::string_view("~!@#%^&|`?").find(static_cast<char>(c)) != std::string_view::npos;
}

// A UTF-8 sequence at some offset, as far as it encodes a character from
// U+0100 up: `length` is its size when complete and well formed, else 0;
// `prefix` is how many bytes of it are well formed before it breaks off.
struct WideChar {
    std::size_t length;
    std::size_t prefix;
};

inline WideChar wide_char(const Text& text, std::size_t offset) noexcept {
    const int lead = text.at(offset);
    std::size_t length = 0;
    int second_low = 0x80;
    int second_high = 0xBF;
    if (lead >= 0xC4 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        second_low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        second_high = 0x8F;
    } else {
        return {0, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const int c = text.at(offset + i);
        const int low = i == 1 ? second_low : 0x80;
        const int high = i == 1 ? second_high : 0xBF;
        if (c < low || c > high) {
            return {0, i};
        }
    }
    return {length, length};
}

// Lengths of the character at an offset when it belongs to a class, else 0.
inline std::size_t identifier_start(const Text& text, std::size_t offset) noexcept {
    const int c = text.at(offset);
    if (is_ascii_letter(c) || c == '_') {
        return 1;
    }
    return wide_char(text, offset).length;
}

inline std::size_t identifier_part(const Text& text, std::size_t offset) noexcept {
    const int c = text.at(offset);
    if (is_digit(c) || c == '$' || c == '#') {
        return 1;
    }
    return identifier_start(text, offset);
}

inline std::size_t tag_part(const Text& text, std::size_t offset) noexcept {
    return is_digit(text.at(offset)) ? 1 : identifier_start(text, offset);
}

}  // namespace sql_lexer::characters
