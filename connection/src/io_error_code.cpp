/*
 * Translates asio's error codes into the system's IoError, treating both an ordinary end of stream
 * and a cut TLS stream as "early eof".
 */
#include "connection/io_error_code.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace connection {

errors::IoError early_eof() { return errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "early eof"); }

bool is_end_of_stream(const boost::system::error_code& code) {
    return code == boost::asio::error::eof || code == boost::asio::ssl::error::stream_truncated;
}

errors::IoError io_error_from(const boost::system::error_code& code) {
    // Tested first, because neither code belongs to the categories below and both would otherwise
    // end up as Other.
    if (is_end_of_stream(code)) {
        return early_eof();
    }
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return errors::IoError::from_os(code.value());
    }
    // Numbers from other categories are not errno values, so only the message is kept.
    return errors::IoError::custom(errors::IoError::Kind::Other, code.message());
}

}  // namespace connection
