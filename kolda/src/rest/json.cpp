// JSON text into a value tree, through the JSON library's event interface.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kolda/rest/bodies.hpp"

namespace kolda::rest {

using config_reader::Entry;
using config_reader::Mark;
using config_reader::ReaderError;
using config_reader::Value;

namespace {

// The limit counts containers open at the same time. It is tested before a new one is pushed, so
// 128 nested arrays are accepted and the opening bracket of the 129th fails.
constexpr std::size_t max_depth = 128;

// Where the reader stands: the line and column of the last character taken.
struct Position {
    // Columns count bytes from 1 and stay 0 until the first character of a line is taken. In
    // `["ab"]` the sequence is marked at column 1 and the string at column 5, its closing quote,
    // because a scalar is reported once it has been read.
    std::size_t line = 1;
    std::size_t column = 0;
};

// A character iterator that moves the position as the reader takes characters.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Neither pointer is owned. Copies share one Position, so the copies the JSON library makes
    // still move the position that parse_json holds.
    CountingIterator(const char* at, Position* position) : at_(at), position_(position) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        // The character is examined before the pointer moves, so the iterator must not be advanced
        // at the end of the text. A newline counts towards the line that it opens, as column 0.
        if (*at_ == '\n') {
            ++position_->line;
            position_->column = 0;
        } else {
            ++position_->column;
        }
        ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the text pointers count, which lets the untouched end iterator match once the reader
    // arrives there.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_;
    Position* position_;
};

// Builds the value tree from the reader's events.
class TreeBuilder {
public:
    using json = nlohmann::json;

    explicit TreeBuilder(const Position& position) : position_(position) {}

    bool null() { return add(Value::null(mark())); }
    bool boolean(bool value) { return add(Value::boolean(value, mark())); }
    bool number_integer(json::number_integer_t value) {
        const bool negative = value < 0;
        // Negating in unsigned arithmetic avoids signed overflow for the lowest 64-bit value,
        // whose magnitude 2^63 has no signed form. For -5 the cast gives 2^64 - 5, and subtracting
        // that from 0 wraps to 5.
        const auto magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                        : static_cast<std::uint64_t>(value);
        return add(Value::integer(negative, magnitude, mark()));
    }
    bool number_unsigned(json::number_unsigned_t value) { return add(Value::integer(false, value, mark())); }
    // A fraction, an exponent or an integer beyond 64 bits; the scalar
    // text keeps what was written.
    bool number_float(json::number_float_t value, const json::string_t& raw) {
        return add(Value::floating(value, mark()).with_scalar_text(raw));
    }
    bool string(json::string_t& value) { return add(Value::string(std::move(value), mark())); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(false); }
    bool key(json::string_t& key) {
        // The key waits in the innermost frame until add pairs it with its value. A nested object
        // pushes its own frame, so the outer key survives. Repeated keys are not merged: each
        // makes its own entry.
        frames_.back().key = Value::string(std::move(key), mark());
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // A root exists only after the outermost value is complete, so an error at this point
        // comes from text after it, as in `1 2`.
        if (root_) {
            error_ = ReaderError::syntax("trailing characters", mark());
            return false;
        }
        // The cut drops the library's prefix and position, since the mark carries the position.
        // The sample below becomes "syntax error ...", and a message without "column " stays
        // whole.
        std::string text = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        if (const std::size_t column = text.find("column "); column != std::string::npos) {
            if (const std::size_t colon = text.find(": ", column); colon != std::string::npos) {
                text.erase(0, colon + 2);
            }
        }
        error_ = ReaderError::syntax(std::move(text), mark());
        return false;
    }

    std::optional<Value>& root() { return root_; }
    std::optional<ReaderError>& error() { return error_; }

private:
    struct Frame {
        bool is_array;
        std::optional<Mark> mark;
        std::vector<Value> items;
        std::vector<Entry> entries;
        Value key;
    };

    Mark mark() const { return Mark{position_.line, position_.column}; }

    bool open(bool is_array) {
        if (frames_.size() >= max_depth) {
            error_ = ReaderError::syntax("recursion limit exceeded", mark());
            return false;
        }
        // The mark is taken now, at the opening bracket, because close runs only at the closing
        // one.
        frames_.push_back(Frame{is_array, mark(), {}, {}, {}});
        return true;
    }

    bool close() {
        // The frame must be popped before add runs, so that the finished container lands in its
        // parent, or becomes the root when no frame is left.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return add(frame.is_array ? Value::sequence(std::move(frame.items), frame.mark)
                                  : Value::mapping(std::move(frame.entries), frame.mark));
    }

    bool add(Value value) {
        if (frames_.empty()) {
            root_ = std::move(value);
        } else if (frames_.back().is_array) {
            frames_.back().items.push_back(std::move(value));
        } else {
            frames_.back().entries.push_back(Entry{std::move(frames_.back().key), std::move(value)});
        }
        return true;
    }

    const Position& position_;
    std::vector<Frame> frames_;
    std::optional<Value> root_;
    std::optional<ReaderError> error_;
};

}  // namespace

DecodeResult<Value> parse_json(std::string_view body) {
    Position position;
    TreeBuilder builder(position);
    const CountingIterator first(body.data(), &position);
    const CountingIterator last(body.data() + body.size(), &position);
    const bool parsed = nlohmann::json::sax_parse(first, last, &builder);
    if (!parsed || !builder.root()) {
        // An error recorded by open or parse_error is preferred, as it has the exact reason and
        // mark.
        if (builder.error()) {
            return std::unexpected(std::move(*builder.error()));
        }
        return std::unexpected(ReaderError::syntax("EOF while parsing a value", Mark{position.line, position.column}));
    }
    return std::move(*builder.root());
}

}  // namespace kolda::rest
