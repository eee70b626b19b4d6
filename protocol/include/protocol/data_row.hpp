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
#include "errors/variant_error.hpp"

namespace protocol {

namespace data_row {

// The variants of `Error`, named again inside it.
namespace error_variants {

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
enum class Kind {
    ReadingColumnsCount,
    InvalidColumnsCount,
    ReadingValueLength,
    InvalidColumnValueLength,
    ColumnValueTooLong
};

}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::ReadingColumnsCount,
                                  error_variants::InvalidColumnsCount, error_variants::ReadingValueLength,
                                  error_variants::InvalidColumnValueLength, error_variants::ColumnValueTooLong> {
public:
    using ReadingColumnsCount = error_variants::ReadingColumnsCount;
    using InvalidColumnsCount = error_variants::InvalidColumnsCount;
    using ReadingValueLength = error_variants::ReadingValueLength;
    using InvalidColumnValueLength = error_variants::InvalidColumnValueLength;
    using ColumnValueTooLong = error_variants::ColumnValueTooLong;
    using VariantError::VariantError;

    std::string message() const override;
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
