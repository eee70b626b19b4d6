/*
 * A single coroutine takes a simple-query exchange from start to finish: it sends the query, waits
 * for the first response, obtains a row, reads one column and then reads the exchange to its end.
 * Each stage that can fail has its own error variant, so the caller can tell where the exchange
 * stopped. The row and the column are views into the caller's buffer, so the value is copied
 * before the stream is read again. An error at an earlier stage returns without calling
 * finish_simple_query.
 */
#pragma once
// Runs a query and gives the first column of its first row, as the heart
// beat asks a backend for one value.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "errors/variant_error.hpp"
#include "protocol/async_simple_query.hpp"
#include "protocol/data_row.hpp"

namespace protocol::async_simple_query::single_value {

// The variants of `Error`, named again inside it.
namespace error_variants {

struct SimpleQuery {
    async_simple_query::Error source;
};
struct FetchResponse {
    async_simple_query::Error source;
};
struct NoResponse {};
struct FetchRow {
    async_simple_query::Error source;
};
struct NoRows {};
// The row arrived but its column count is 0, as for a SELECT with an empty select list.
struct NoFields {};
struct ExtractField {
    data_row::Error source;
};
struct Flush {
    async_simple_query::Error source;
};

// In the order of the variants.
enum class Kind { SimpleQuery, FetchResponse, NoResponse, FetchRow, NoRows, NoFields, ExtractField, Flush };

}  // namespace error_variants

class Error final
    : public errors::VariantError<error_variants::Kind, error_variants::SimpleQuery, error_variants::FetchResponse,
                                  error_variants::NoResponse, error_variants::FetchRow, error_variants::NoRows,
                                  error_variants::NoFields, error_variants::ExtractField, error_variants::Flush> {
public:
    using SimpleQuery = error_variants::SimpleQuery;
    using FetchResponse = error_variants::FetchResponse;
    using NoResponse = error_variants::NoResponse;
    using FetchRow = error_variants::FetchRow;
    using NoRows = error_variants::NoRows;
    using NoFields = error_variants::NoFields;
    using ExtractField = error_variants::ExtractField;
    using Flush = error_variants::Flush;
    using VariantError::VariantError;

    std::string message() const override;
};

// The first column of the first row, copied out of the buffer; nothing when
// it is NULL.
template <typename Stream>
boost::asio::awaitable<errors::Result<std::optional<std::vector<std::byte>>, Error>> single_value(
    Stream& stream, std::span<std::byte> buffer, std::string_view query) {
    auto started = co_await start_simple_query(stream, buffer, query);
    if (!started) {
        co_return std::unexpected(Error::SimpleQuery{std::move(started.error())});
    }
    // Refers into `started`, which therefore has to stay alive for all the calls below.
    auto& simple_query = *started;

    auto response = co_await simple_query.fetch_response();
    if (!response) {
        co_return std::unexpected(Error::FetchResponse{std::move(response.error())});
    }
    // ReadyForQuery came before any row set, so there is nothing to fetch a row from.
    if (!*response) {
        co_return std::unexpected(Error::NoResponse{});
    }

    std::optional<DataRowReader> row;
    // A row set may begin with a DataRow instead of a RowDescription. That row has already been
    // taken off the stream, so it is read from the response; fetch_row would go past it.
    if ((*response)->first_row) {
        auto first = row_of(*(*response)->first_row);
        if (!first) {
            co_return std::unexpected(Error::FetchRow{std::move(first.error())});
        }
        row = *first;
    } else {
        auto fetched = co_await simple_query.fetch_row();
        if (!fetched) {
            co_return std::unexpected(Error::FetchRow{std::move(fetched.error())});
        }
        row = *fetched;
    }
    // The row set ended without a row, as for a SELECT that matches nothing.
    if (!row) {
        co_return std::unexpected(Error::NoRows{});
    }

    auto column = row->next_data_row_column();
    if (!column) {
        co_return std::unexpected(Error::ExtractField{std::move(column.error())});
    }
    if (!*column) {
        co_return std::unexpected(Error::NoFields{});
    }
    // NULL leaves `value` empty, while a zero-length column gives a present vector of size 0.
    std::optional<std::vector<std::byte>> value;
    if (const auto& bytes = (*column)->value) {
        value.emplace(bytes->begin(), bytes->end());
    }

    // A failure here discards the value already copied, so a returned value means that
    // ReadyForQuery was reached.
    auto finished = co_await simple_query.finish_simple_query();
    if (!finished) {
        co_return std::unexpected(Error::Flush{std::move(finished.error())});
    }
    co_return value;
}

}  // namespace protocol::async_simple_query::single_value
