#include "human_byte_size/byte_size.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

namespace human_byte_size {

namespace {

// Length of the Unicode white-space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text) {
    static constexpr std::array<std::string_view, 19> multi_byte = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    if (text.empty()) {
        return 0;
    }
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r')) {
        return 1;
    }
    for (const std::string_view space : multi_byte) {
        if (text.starts_with(space)) {
            return space.size();
        }
    }
    return 0;
}

std::string_view trim_leading_white_space(std::string_view text) {
    while (const std::size_t length = white_space_length(text)) {
        text.remove_prefix(length);
    }
    return text;
}

// The grammar, matched by hand. Between any two elements of a sequence and
// between two repetitions of an element any number of single spaces may
// stand; a sequence consumes such spaces before an optional or repeated
// element even when that element then matches nothing.
class Matcher {
public:
    explicit Matcher(std::string_view text) : text_(text) {}

    struct Match {
        std::size_t begin;
        std::size_t end;
    };

    std::size_t skip_spaces(std::size_t at) const {
        while (at < text_.size() && text_[at] == ' ') {
            ++at;
        }
        return at;
    }

    // integer: one or more digits, spaces allowed between them.
    std::optional<std::size_t> integer(std::size_t at) const {
        if (!is_digit(at)) {
            return std::nullopt;
        }
        std::size_t end = at + 1;
        for (;;) {
            const std::size_t next = skip_spaces(end);
            if (!is_digit(next)) {
                return end;
            }
            end = next + 1;
        }
    }

    // float: integer "." integer*, or else integer.
    std::optional<std::size_t> float_number(std::size_t at) const {
        if (const auto whole = integer(at)) {
            const std::size_t point = skip_spaces(*whole);
            if (point < text_.size() && text_[point] == '.') {
                // The spaces after the point belong to the match even when
                // no digits follow. An `integer` takes every spaced digit, so
                // the repetition of `integer` ends after its first round.
                const std::size_t fraction = skip_spaces(point + 1);
                return integer(fraction).value_or(fraction);
            }
            return whole;
        }
        return std::nullopt;
    }

    // unit: KB, or else MB, or else B, or else GB.
    std::optional<std::size_t> unit(std::size_t at) const {
        for (const std::string_view name : {"KB", "MB", "B", "GB"}) {
            if (text_.substr(at).starts_with(name)) {
                return at + name.size();
            }
        }
        return std::nullopt;
    }

    std::string_view text(Match match) const { return text_.substr(match.begin, match.end - match.begin); }

private:
    bool is_digit(std::size_t at) const { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; }

    std::string_view text_;
};

struct Expression {
    std::string_view number;
    std::optional<std::string_view> unit;
};

// expr: start of text, number, optional unit, end of text. On failure gives
// the offset at which matching stopped.
errors::Result<Expression, std::size_t> match_expression(std::string_view text) {
    const Matcher matcher(text);
    const std::size_t number_begin = matcher.skip_spaces(0);
    const auto number_end = matcher.float_number(number_begin);
    if (!number_end) {
        return std::unexpected(number_begin);
    }
    Expression expression{matcher.text({number_begin, *number_end}), std::nullopt};
    std::size_t at = matcher.skip_spaces(*number_end);
    if (const auto unit_end = matcher.unit(at)) {
        expression.unit = matcher.text({at, *unit_end});
        at = matcher.skip_spaces(*unit_end);
    }
    if (at != text.size()) {
        return std::unexpected(at);
    }
    return expression;
}

std::optional<std::uint64_t> unit_multiplier(std::string_view unit) {
    if (unit == "B") return 1;
    if (unit == "KB") return std::uint64_t{1} << 10;
    if (unit == "MB") return std::uint64_t{1} << 20;
    if (unit == "GB") return std::uint64_t{1} << 30;
    return std::nullopt;
}

// Nearest double of a text of digits with at most one point (the point may
// end the text). Blanks or anything else make it no decimal number.
std::optional<double> decimal_value(std::string_view number) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::fixed);
    if (end != number.data() + number.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Too small to tell from zero, or too large for any double.
        const bool has_whole_part = number.substr(0, number.find('.')).find_first_not_of('0') != std::string_view::npos;
        return has_whole_part ? HUGE_VAL : 0.0;
    }
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// Cuts the fraction off; values from 2^64 up saturate.
std::uint64_t saturating_to_u64(double value) {
    constexpr double two_to_64 = 18446744073709551616.0;
    if (value >= two_to_64) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

errors::Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text) {
    const std::string_view trimmed = trim_leading_white_space(text);
    const std::size_t trimmed_offset = text.size() - trimmed.size();

    const auto expression = match_expression(trimmed);
    if (!expression) {
        return std::unexpected(ByteSizeError::initial(trimmed_offset + expression.error()));
    }

    std::uint64_t multiplier = 1;
    if (expression->unit) {
        const auto known = unit_multiplier(*expression->unit);
        if (!known) {
            return std::unexpected(ByteSizeError::unknown_unit(std::string(*expression->unit)));
        }
        multiplier = *known;
    }

    const auto value = decimal_value(expression->number);
    if (!value) {
        return std::unexpected(ByteSizeError::amount(std::string(expression->number)));
    }

    const double product = *value * static_cast<double>(multiplier);
    const std::uint64_t bytes = saturating_to_u64(product);
    if (std::fabs(static_cast<double>(bytes) - product) > 1.0) {
        return std::unexpected(
            ByteSizeError::too_large(std::string(expression->number), std::string(expression->unit.value_or(""))));
    }
    return bytes;
}

errors::Result<std::uint64_t, ByteAmountError> read_byte_amount(std::string_view text) {
    auto bytes = parse_byte_size(text);
    if (!bytes) {
        return std::unexpected(ByteAmountError(std::string(text), std::move(bytes.error())));
    }
    return *bytes;
}

}  // namespace human_byte_size
