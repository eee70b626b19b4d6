#pragma once
// Writing a record as one whole ErrorResponse straight into the caller's
// buffer. A full buffer stops the write with WriteZero "failed to write
// whole buffer" after the bytes that fit; the caller must not send them.

#include <cstddef>
#include <span>

#include "c_strings/cursor.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "postgre_sql_errors/postgre_error.hpp"

namespace postgre_sql_errors {

// At the cursor's position, advancing it. The result is the message's size.
errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreErrorView& record,
                                                                  c_strings::Cursor& sink);
errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreError& record, c_strings::Cursor& sink);
// From the first byte of the buffer.
errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreErrorView& record,
                                                                  std::span<std::byte> buffer);
errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreError& record,
                                                                  std::span<std::byte> buffer);

}  // namespace postgre_sql_errors
