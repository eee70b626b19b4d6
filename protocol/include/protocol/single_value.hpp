#pragma once
// Runs a query and gives the first column of its first row, as the heart
// beat asks a backend for one value.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "protocol/async_simple_query.hpp"
#include "protocol/data_row.hpp"

namespace protocol::async_simple_query::single_value {

class Error final : public errors::Error {
public:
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
    struct NoFields {};
    struct ExtractField {
        data_row::Error source;
    };
    struct Flush {
        async_simple_query::Error source;
    };

    // In the order of the variants.
    enum class Kind { SimpleQuery, FetchResponse, NoResponse, FetchRow, NoRows, NoFields, ExtractField, Flush };
    using Variant = std::variant<SimpleQuery, FetchResponse, NoResponse, FetchRow, NoRows, NoFields, ExtractField, Flush>;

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

// The first column of the first row, copied out of the buffer; nothing when
// it is NULL.
template <typename Stream>
boost::asio::awaitable<errors::Result<std::optional<std::vector<std::byte>>, Error>> single_value(
    Stream& stream, std::span<std::byte> buffer, std::string_view query) {
    auto started = co_await start_simple_query(stream, buffer, query);
    if (!started) {
        co_return std::unexpected(Error::SimpleQuery{std::move(started.error())});
    }
    auto& simple_query = *started;

    auto response = co_await simple_query.fetch_response();
    if (!response) {
        co_return std::unexpected(Error::FetchResponse{std::move(response.error())});
    }
    if (!*response) {
        co_return std::unexpected(Error::NoResponse{});
    }

    std::optional<DataRowReader> row;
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
    std::optional<std::vector<std::byte>> value;
    if (const auto& bytes = (*column)->value) {
        value.emplace(bytes->begin(), bytes->end());
    }

    auto finished = co_await simple_query.finish_simple_query();
    if (!finished) {
        co_return std::unexpected(Error::Flush{std::move(finished.error())});
    }
    co_return value;
}

}  // namespace protocol::async_simple_query::single_value
