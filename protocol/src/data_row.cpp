/*
 * Walks the body of a DataRow without copying it. create takes the 16-bit column count, and each
 * next_data_row_column call then takes a 32-bit length and hands out that many bytes as a view.
 * The reader moves its unread rest and its column index on together, so columns come strictly in
 * order. The views are valid only while the buffer under the body is unchanged.
 */
#include "protocol/data_row.hpp"

#include <fmt/format.h>

#include "parse_support.hpp"

namespace protocol {

namespace data_row {

std::string Error::message() const {
    struct Visitor {
        std::string operator()(const ReadingColumnsCount&) const { return "Unable to read the amount of columns"; }
        std::string operator()(const InvalidColumnsCount& e) const {
            return fmt::format("Invalid columns count {}", e.count);
        }
        std::string operator()(const ReadingValueLength& e) const {
            return fmt::format("Unable to read the length of a column #{}", e.column);
        }
        std::string operator()(const InvalidColumnValueLength& e) const {
            return fmt::format("Invalid column value length {} of a column #{}", e.length, e.column);
        }
        std::string operator()(const ColumnValueTooLong& e) const {
            return fmt::format("Column value length {} of a column #{} exceeds the {} bytes left in the row", e.length,
                               e.column, e.remaining);
        }
    };
    return std::visit(Visitor{}, variant());
}

}  // namespace data_row

errors::Result<DataRowReader, data_row::Error> DataRowReader::create(std::span<const std::byte> body) noexcept {
    if (body.size() < 2) {
        return std::unexpected(data_row::Error::ReadingColumnsCount{detail::fill_error()});
    }
    // Read as signed, so a count with the top bit set is refused as negative. A count of 0 is
    // accepted, and the first column call then gives nothing.
    const std::int16_t count = detail::read_i16_be(body);
    if (count < 0) {
        return std::unexpected(data_row::Error::InvalidColumnsCount{count});
    }
    return DataRowReader(body.subspan(2), static_cast<std::size_t>(count));
}

errors::Result<std::optional<DataRowColumn>, data_row::Error> DataRowReader::next_data_row_column() noexcept {
    // Bytes left after the last column are not examined.
    if (index_ == count_) {
        return std::nullopt;
    }
    // The index stays where it is, so further calls report the same column again.
    if (rest_.size() < 4) {
        rest_ = rest_.subspan(rest_.size());
        return std::unexpected(data_row::Error::ReadingValueLength{index_, detail::fill_error()});
    }
    const std::int32_t length = detail::read_i32_be(rest_);
    // Length -1 is NULL and has no value bytes after it; length 0 is an empty value and goes
    // through the normal path below.
    if (length == -1) {
        rest_ = rest_.subspan(4);
        ++index_;
        return DataRowColumn{std::nullopt};
    }
    if (length < 0) {
        return std::unexpected(data_row::Error::InvalidColumnValueLength{index_, length, detail::conversion_error()});
    }
    const auto size = static_cast<std::size_t>(length);
    // The subtraction cannot wrap, as at least 4 bytes are known to be there. With 7 bytes left
    // and a length of 5, only 3 bytes can be value, so the column is refused.
    if (size > rest_.size() - 4) {
        return std::unexpected(data_row::Error::ColumnValueTooLong{index_, length, rest_.size() - 4});
    }
    const auto value = rest_.subspan(4, size);
    rest_ = rest_.subspan(4 + size);
    ++index_;
    return DataRowColumn{value};
}

}  // namespace protocol
