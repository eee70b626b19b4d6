#pragma once
// One row of a statement's result, as the server sent it (text format).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "pg_wire/error.hpp"

namespace pg_client {

class Row {
public:
    explicit Row(std::span<const std::byte> data_row_body) : body_(data_row_body.begin(), data_row_body.end()) {}

    // The values in column order; nothing for NULL.
    errors::Result<std::vector<std::optional<std::string>>, pg_wire::Error> values() const;

private:
    std::vector<std::byte> body_;
};

}  // namespace pg_client
