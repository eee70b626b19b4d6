#pragma once
// The asynchronous half of start-up: installs the logger, starts the
// long-lived tasks in order (shutdown, statistics, reload, the pool and,
// once it is ready, the control listener and the incoming connections), then
// supervises them. Its outcome is the process's.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/error.hpp"
#include "tyrn/config/config.hpp"

namespace tyrn::startup {

// `path` is the configuration file as given on the command line; reloads
// reread it.
boost::asio::awaitable<errors::Result<void, errors::BoxedError>> async_main(config::Config config, std::string path);

}  // namespace tyrn::startup
