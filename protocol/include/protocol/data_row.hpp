#pragma once
// Reading the columns of a DataRow body one by one. A column is NULL or a
// view of its value in the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace protocol {

namespace data_row {

class Error final : public errors::Error {
public:
    struct ReadingColumnsCount {
        errors::IoError source;
    };
    struct InvalidColumnsCount {
        std::int16_t count;
    };
    struct ReadingValueLength {
        std::size_t column;
        errors::IoError source;
    };
    struct InvalidColumnValueLength {
        std::size_t column;
        std::int32_t length;
        errors::TextError source;
    };
    // A length that runs past the end of the body.
    struct ColumnValueTooLong {
        std::size_t column;
        std::int32_t length;
        std::size_t remaining;
    };

    // In the order of the variants.
    enum class Kind { ReadingColumnsCount, InvalidColumnsCount, ReadingValueLength, InvalidColumnValueLength, ColumnValueTooLong };
    using Variant = std::variant<ReadingColumnsCount, InvalidColumnsCount, ReadingValueLength, InvalidColumnValueLength,
                                 ColumnValueTooLong>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    Error(V&& variant) : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit on purpose

    Kind kind() const noexcept { return static_cast<Kind>(variant_.index()); }
    template <typename V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&variant_);
    }

    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    Variant variant_;
};

}  // namespace data_row

struct DataRowColumn {
    // Nothing for NULL.
    std::optional<std::span<const std::byte>> value;

    bool is_null() const noexcept { return !value.has_value(); }
};

class DataRowReader {
public:
    static errors::Result<DataRowReader, data_row::Error> create(std::span<const std::byte> body) noexcept;

    // The next column, nothing at the end of the row (bytes left over are not
    // examined), or why the column cannot be read.
    errors::Result<std::optional<DataRowColumn>, data_row::Error> next_data_row_column() noexcept;

    std::size_t count() const noexcept { return count_; }
    std::size_t index() const noexcept { return index_; }

private:
    DataRowReader(std::span<const std::byte> rest, std::size_t count) noexcept : rest_(rest), count_(count) {}

    std::span<const std::byte> rest_;
    std::size_t count_;
    std::size_t index_ = 0;
};

}  // namespace protocol
