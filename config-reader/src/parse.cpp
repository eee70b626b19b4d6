#include "config_reader/parse.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace config_reader {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr int kMaxDepth = 256;

std::optional<Mark> mark_of(const YAML::Mark& mark) {
    if (mark.line < 0 || mark.column < 0) {
        return std::nullopt;
    }
    return Mark{static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1};
}

bool is_null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> bool_of(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    return std::nullopt;
}

bool all_of(std::string_view text, auto predicate) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!predicate(c)) {
            return false;
        }
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal, 0o octal and 0x hexadecimal integers; none when the text is no
// integer. An integer too large for 64 bits becomes a float, as in other
// YAML readers.
std::optional<Value> integer_of(std::string_view text, std::optional<Mark> mark) {
    bool negative = false;
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0o")) {
        base = 8;
        digits.remove_prefix(2);
        if (!all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
            return std::nullopt;
        }
    } else if (digits.starts_with("0x")) {
        base = 16;
        digits.remove_prefix(2);
        if (!all_of(digits, [](char c) {
                return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            })) {
            return std::nullopt;
        }
    } else {
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (!all_of(digits, is_digit)) {
            return std::nullopt;
        }
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc::result_out_of_range) {
        double value = 0;
        if (base == 10) {
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        } else {
            for (const char c : digits) {
                value = value * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            }
        }
        return Value::floating(negative ? -value : value, mark);
    }
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return Value::integer(negative, magnitude, mark);
}

std::optional<Value> float_of(std::string_view text, std::optional<Mark> mark) {
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
        const double inf = std::numeric_limits<double>::infinity();
        return Value::floating(negative ? -inf : inf, mark);
    }
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return Value::floating(std::numeric_limits<double>::quiet_NaN(), mark);
    }
    // [0-9]+ ( "." [0-9]* )? | "." [0-9]+ ; then an optional exponent.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) {
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) {
            ++i;
            ++frac_digits;
        }
    }
    if (int_digits == 0 && frac_digits == 0) {
        return std::nullopt;
    }
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) {
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < rest.size() && is_digit(rest[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) {
            return std::nullopt;
        }
    }
    if (i != rest.size()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec == std::errc::result_out_of_range) {
        value = std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    return Value::floating(negative ? -value : value, mark);
}

Value resolve_plain_scalar(const std::string& text, std::optional<Mark> mark) {
    if (is_null_text(text)) {
        return Value::null(mark);
    }
    if (const auto b = bool_of(text)) {
        return Value::boolean(*b, mark);
    }
    if (auto i = integer_of(text, mark)) {
        return std::move(*i);
    }
    if (auto f = float_of(text, mark)) {
        return std::move(*f);
    }
    return Value::string(text, mark);
}

Value plain_scalar(const std::string& text, std::optional<Mark> mark) {
    return resolve_plain_scalar(text, mark).with_scalar_text(text);
}

class Converter {
public:
    ReadResult<Value> convert(const YAML::Node& node, int depth) {
        const std::optional<Mark> mark = mark_of(node.Mark());
        if (depth > kMaxDepth) {
            return std::unexpected(ReaderError::custom("recursion limit exceeded", mark));
        }
        const std::string& tag = node.Tag();
        std::string custom_tag;
        bool verbatim = tag == "!";
        if (tag.starts_with(kCoreTagPrefix)) {
            verbatim = tag.substr(kCoreTagPrefix.size()) == "str";
        } else if (tag.starts_with("!") && tag.size() > 1) {
            custom_tag = tag.substr(1);
        } else if (!tag.empty() && tag != "?" && tag != "!") {
            custom_tag = tag;
        }
        auto inner = convert_untagged(node, depth, mark, verbatim);
        if (!inner || custom_tag.empty()) {
            return inner;
        }
        return Value::tagged(std::move(custom_tag), std::move(*inner), mark);
    }

private:
    ReadResult<Value> convert_untagged(const YAML::Node& node, int depth, std::optional<Mark> mark,
                                       bool verbatim) {
        switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null: return verbatim ? Value::string("", mark) : Value::null(mark);
        case YAML::NodeType::Scalar:
            return verbatim ? Value::string(node.Scalar(), mark) : plain_scalar(node.Scalar(), mark);
        case YAML::NodeType::Sequence: {
            std::vector<Value> items;
            items.reserve(node.size());
            for (const YAML::Node& item : node) {
                auto value = convert(item, depth + 1);
                if (!value) {
                    return value;
                }
                items.push_back(std::move(*value));
            }
            return Value::sequence(std::move(items), mark);
        }
        case YAML::NodeType::Map: {
            std::vector<Entry> entries;
            entries.reserve(node.size());
            for (const auto& pair : node) {
                auto key = convert(pair.first, depth + 1);
                if (!key) {
                    return std::unexpected(std::move(key).error());
                }
                for (const Entry& earlier : entries) {
                    if (earlier.key.same_as(*key)) {
                        return std::unexpected(ReaderError::duplicate_field(key_text(*key), key->mark()));
                    }
                }
                auto value = convert(pair.second, depth + 1);
                if (!value) {
                    return value;
                }
                entries.push_back(Entry{std::move(*key), std::move(*value)});
            }
            return Value::mapping(std::move(entries), mark);
        }
        }
        return Value::null(mark);
    }

    static std::string key_text(const Value& key) {
        switch (key.kind()) {
        case Value::Kind::String: return key.as_string();
        case Value::Kind::Bool: return key.as_bool() ? "true" : "false";
        case Value::Kind::Integer: return (key.is_negative() ? "-" : "") + std::to_string(key.magnitude());
        case Value::Kind::Null: return "null";
        default: return key.unexpected();
        }
    }
};

}  // namespace

ReadResult<Value> parse_document(std::string_view text) {
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& error) {
        return std::unexpected(ReaderError::syntax(error.msg, mark_of(error.mark)));
    } catch (const std::exception& error) {
        return std::unexpected(ReaderError::syntax(error.what(), std::nullopt));
    }
    if (documents.empty()) {
        return Value::null();
    }
    if (documents.size() > 1) {
        return std::unexpected(ReaderError::syntax(
            "deserializing from YAML containing more than one document is not supported", std::nullopt));
    }
    try {
        return Converter().convert(documents.front(), 0);
    } catch (const std::exception& error) {
        return std::unexpected(ReaderError::syntax(error.what(), std::nullopt));
    }
}

}  // namespace config_reader
