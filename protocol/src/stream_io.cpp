/*
 * Converts Boost error codes to the program's IoError; a TLS stream cut off without a proper
 * shutdown counts as a plain end of file.
 */
#include "protocol/stream_io.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace protocol {

errors::IoError io_error_from(const boost::system::error_code& code) {
    if (code == boost::asio::error::eof || code == boost::asio::ssl::error::stream_truncated) {
        return errors::IoError::custom(errors::IoError::Kind::UnexpectedEof, "early eof");
    }
    // Only these categories hold operating system error numbers; for others the text is kept.
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return errors::IoError::from_os(code.value());
    }
    return errors::IoError::custom(errors::IoError::Kind::Other, code.message());
}

}  // namespace protocol
