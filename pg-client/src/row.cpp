// Reading the values of a received row.
#include "pg_client/row.hpp"

#include "protocol/data_row.hpp"

namespace pg_client {

// Walks the body column by column until the reader reports no further column. The body is parsed
// anew on each call, and one unreadable column discards the values gathered before it.
errors::Result<std::vector<std::optional<std::string>>, pg_wire::Error> Row::values() const {
    auto malformed = [](const auto& error) {
        return std::unexpected(pg_wire::Error(pg_wire::Error::Malformed{"DataRow: " + error.message()}));
    };
    auto reader = protocol::DataRowReader::create(body_);
    if (!reader) return malformed(reader.error());
    std::vector<std::optional<std::string>> values;
    while (true) {
        auto column = reader->next_data_row_column();
        if (!column) return malformed(column.error());
        if (!*column) return values;
        if ((*column)->is_null()) {
            // An empty optional stands for NULL, which keeps it distinct from a zero-length value,
            // stored as an empty string.
            values.emplace_back();
        } else {
            const auto value = *(*column)->value;
            values.emplace_back(std::string(reinterpret_cast<const char*>(value.data()), value.size()));
        }
    }
}

}  // namespace pg_client
