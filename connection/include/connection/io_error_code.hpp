#pragma once
// Turns the error codes of Boost.Asio and OpenSSL into `errors::IoError`.

#include <boost/system/error_code.hpp>

#include "errors/io_error.hpp"

namespace connection {

// The end of a stream (also a TLS stream cut without close_notify) where
// more bytes were needed: UnexpectedEof "early eof".
errors::IoError early_eof();

// System error numbers keep their number and text; the end of a stream is
// `early_eof()`; anything else becomes an `Other` error with the code's text.
errors::IoError io_error_from(const boost::system::error_code& code);

// Whether the code says that the peer ended the stream.
bool is_end_of_stream(const boost::system::error_code& code);

}  // namespace connection
