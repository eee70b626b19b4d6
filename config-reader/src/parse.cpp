#include "config_reader/parse.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace config_reader {

namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
constexpr int max_depth = 256;
// What one document may expand to once its aliases are followed: far above
// any real configuration, far below what would exhaust the memory.
constexpr std::size_t max_nodes = 1'000'000;
constexpr std::size_t max_scalar_bytes = std::size_t{64} * 1024 * 1024;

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
        if (!all_of(digits, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); })) {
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

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A hash that agrees with Value::same_as: equal values hash alike.
std::size_t hash_of(const Value& value) {
    std::size_t seed = static_cast<std::size_t>(value.kind());
    switch (value.kind()) {
        case Value::Kind::Null: break;
        case Value::Kind::Bool: mix(seed, value.as_bool() ? 1 : 0); break;
        case Value::Kind::Integer:
            mix(seed, value.is_negative() && value.magnitude() != 0 ? 1 : 0);
            mix(seed, std::hash<std::uint64_t>{}(value.magnitude()));
            break;
        case Value::Kind::Float: {
            const double number = value.as_double();
            // 0.0 and -0.0 are the same, and so is every NaN.
            mix(seed, number == 0 ? 0 : std::isnan(number) ? 1 : std::hash<double>{}(number));
            break;
        }
        case Value::Kind::String: mix(seed, std::hash<std::string>{}(value.as_string())); break;
        case Value::Kind::Sequence:
            for (const Value& item : value.items()) {
                mix(seed, hash_of(item));
            }
            break;
        case Value::Kind::Mapping:
            for (const Entry& entry : value.entries()) {
                mix(seed, hash_of(entry.key));
                mix(seed, hash_of(entry.value));
            }
            break;
        case Value::Kind::Tagged:
            mix(seed, std::hash<std::string>{}(value.tag()));
            mix(seed, hash_of(value.tagged_value()));
            break;
    }
    return seed;
}

// A node's tag as the reader sees it: `verbatim` for "!" and the core
// "str" tag (the scalar stays a string), or a custom tag without its "!".
struct TagReading {
    bool verbatim = false;
    std::string custom;
};

TagReading read_tag(const std::string& tag) {
    TagReading reading;
    reading.verbatim = tag == "!";
    if (tag.starts_with(core_tag_prefix)) {
        reading.verbatim = tag.substr(core_tag_prefix.size()) == "str";
    } else if (tag.starts_with("!") && tag.size() > 1) {
        reading.custom = tag.substr(1);
    } else if (!tag.empty() && tag != "?" && tag != "!") {
        reading.custom = tag;
    }
    return reading;
}

Value with_tag(Value inner, const TagReading& tag, std::optional<Mark> mark) {
    if (tag.custom.empty()) {
        return inner;
    }
    return Value::tagged(tag.custom, std::move(inner), mark);
}

// The nodes and scalar bytes of a value, as a copy of it costs them.
struct Cost {
    std::size_t nodes = 0;
    std::size_t scalar_bytes = 0;
};

void add_cost(const Value& value, Cost& cost) {
    ++cost.nodes;
    switch (value.kind()) {
        case Value::Kind::Sequence:
            for (const Value& item : value.items()) {
                add_cost(item, cost);
            }
            break;
        case Value::Kind::Mapping:
            for (const Entry& entry : value.entries()) {
                add_cost(entry.key, cost);
                add_cost(entry.value, cost);
            }
            break;
        case Value::Kind::Tagged:
            --cost.nodes;  // the tag and its value were one node of the text
            add_cost(value.tagged_value(), cost);
            break;
        default: cost.scalar_bytes += value.scalar_text().size(); break;
    }
}

// Builds the `Value` of one document straight from the parser's events.
// An alias is a copy of its anchor's value, so nested aliases multiply: a
// budget bounds the nodes and scalar bytes the document may expand to.
// The parser cannot be stopped from here: after the first error the rest
// of the document's events are ignored.
class DocumentBuilder final : public YAML::EventHandler {
public:
    // The document, or its first error.
    ReadResult<Value> take() && {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return root_ ? std::move(*root_) : Value::null();
    }

    // Where the document's first token stands.
    const YAML::Mark& start() const { return start_; }

    void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const auto at = mark_of(mark);
        if (start_node(at, 0)) {
            complete(Value::null(at), anchor);
        }
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (error_) {
            return;
        }
        const auto at = mark_of(mark);
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            // An alias inside its own anchor: the value would never end.
            fail(ReaderError::custom("recursion limit exceeded", at));
            return;
        }
        if (stack_.size() > max_depth) {
            fail(ReaderError::custom("recursion limit exceeded", at));
            return;
        }
        if (spend(found->second.cost, at)) {
            attach(Value(found->second.value));
        }
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        const auto at = mark_of(mark);
        if (!start_node(at, text.size())) {
            return;
        }
        const TagReading reading = read_tag(tag);
        Value inner = reading.verbatim ? Value::string(text, at) : plain_scalar(text, at);
        complete(with_tag(std::move(inner), reading, at), anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(Value::Kind::Sequence, mark, tag, anchor);
    }

    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(Value::Kind::Mapping, mark, tag, anchor);
    }

    void OnMapEnd() override { close(); }

private:
    // A sequence or mapping whose end has not come yet.
    struct Open {
        Value::Kind kind;
        std::optional<Mark> mark;
        TagReading tag;
        YAML::anchor_t anchor;
        std::vector<Value> items;
        std::vector<Entry> entries;
        std::optional<Value> key;  // a mapping's key still waiting for its value
        // Earlier keys by their hash, so that each key meets only its likes.
        std::unordered_multimap<std::size_t, std::size_t> seen;
    };

    struct Anchored {
        Value value;
        Cost cost;
    };

    void fail(ReaderError error) {
        if (!error_) {
            error_ = std::move(error);
        }
    }

    bool spend(const Cost& cost, std::optional<Mark> mark) {
        nodes_ += cost.nodes;
        scalar_bytes_ += cost.scalar_bytes;
        if (nodes_ > max_nodes) {
            fail(ReaderError::custom(fmt::format("the document expands to more than {} nodes", max_nodes), mark));
            return false;
        }
        if (scalar_bytes_ > max_scalar_bytes) {
            fail(ReaderError::custom("the document expands to more than 64 MiB of scalars", mark));
            return false;
        }
        return true;
    }

    // False once the document has failed, here or before.
    bool start_node(std::optional<Mark> mark, std::size_t scalar_bytes) {
        if (error_) {
            return false;
        }
        if (stack_.size() > max_depth) {
            fail(ReaderError::custom("recursion limit exceeded", mark));
            return false;
        }
        return spend(Cost{1, scalar_bytes}, mark);
    }

    void open(Value::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        const auto at = mark_of(mark);
        // A failed document still gets its end events: keep the nesting.
        const bool started = start_node(at, 0);
        stack_.push_back(Open{kind, at, started ? read_tag(tag) : TagReading{}, anchor, {}, {}, std::nullopt, {}});
    }

    void close() {
        Open done = std::move(stack_.back());
        stack_.pop_back();
        if (error_) {
            return;
        }
        Value inner = done.kind == Value::Kind::Sequence ? Value::sequence(std::move(done.items), done.mark)
                                                         : Value::mapping(std::move(done.entries), done.mark);
        complete(with_tag(std::move(inner), done.tag, done.mark), done.anchor);
    }

    // A finished node: kept for its aliases when anchored, then placed in
    // its parent.
    void complete(Value value, YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) {
            Cost cost;
            add_cost(value, cost);
            if (!spend(cost, value.mark())) {
                return;
            }
            anchors_.insert_or_assign(anchor, Anchored{value, cost});
        }
        attach(std::move(value));
    }

    void attach(Value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Open& parent = stack_.back();
        if (parent.kind == Value::Kind::Sequence) {
            parent.items.push_back(std::move(value));
            return;
        }
        if (!parent.key) {
            const std::size_t hash = hash_of(value);
            const auto [first, last] = parent.seen.equal_range(hash);
            for (auto it = first; it != last; ++it) {
                if (parent.entries[it->second].key.same_as(value)) {
                    fail(ReaderError::duplicate_field(key_text(value), value.mark()));
                    return;
                }
            }
            parent.seen.emplace(hash, parent.entries.size());
            parent.key = std::move(value);
            return;
        }
        parent.entries.push_back(Entry{std::move(*parent.key), std::move(value)});
        parent.key.reset();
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

    YAML::Mark start_ = YAML::Mark::null_mark();
    std::vector<Open> stack_;
    std::optional<Value> root_;
    std::unordered_map<YAML::anchor_t, Anchored> anchors_;
    std::optional<ReaderError> error_;
    std::size_t nodes_ = 0;
    std::size_t scalar_bytes_ = 0;
};

// Takes the parser's events and drops them: enough to learn whether the
// text goes on after its first document, and where.
class IgnoredEvents final : public YAML::EventHandler {
public:
    const YAML::Mark& start() const { return start_; }

    void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

private:
    YAML::Mark start_ = YAML::Mark::null_mark();
};

bool same_place(const YAML::Mark& a, const YAML::Mark& b) { return a.pos == b.pos && a.line == b.line; }

}  // namespace

ReadResult<Value> parse_document(std::string_view text) {
    // Never YAML::LoadAll: on some short malformed texts it never returns.
    // The parser's single-document call builds the first document; further
    // calls tell whether anything follows it. On a token that can't start a
    // node (a "," outside a flow collection) the parser reports an empty
    // document and leaves the token where it was, so the next document
    // starts at the same place: that token is an error, not a document.
    DocumentBuilder builder;
    try {
        std::istringstream stream{std::string(text)};
        YAML::Parser parser(stream);
        if (parser.HandleNextDocument(builder)) {
            // The second document, and a third to tell a stuck second one.
            YAML::Mark previous = builder.start();
            bool more = false;
            for (int further = 0; further < 2; ++further) {
                IgnoredEvents next;
                if (!parser.HandleNextDocument(next)) {
                    break;
                }
                if (same_place(next.start(), previous)) {
                    return std::unexpected(
                        ReaderError::syntax("did not find expected node content", mark_of(next.start())));
                }
                previous = next.start();
                more = true;
            }
            if (more) {
                return std::unexpected(ReaderError::syntax(
                    "deserializing from YAML containing more than one document is not supported", std::nullopt));
            }
        }
    } catch (const YAML::Exception& error) {
        return std::unexpected(ReaderError::syntax(error.msg, mark_of(error.mark)));
    } catch (const std::exception& error) {
        return std::unexpected(ReaderError::syntax(error.what(), std::nullopt));
    }
    return std::move(builder).take();
}

}  // namespace config_reader
