// The single translation unit that holds Boost.Asio's implementation, with the runtime's epoll reactor.
#include <boost/version.hpp>

static_assert(BOOST_VERSION / 100 == 1081, "check epoll_reactor.ipp against the epoll reactor of this Boost");

#define BOOST_ASIO_SOURCE
#include <boost/asio/detail/config.hpp>

// Defines asio's own include guard, so that src.hpp takes this one.
#include "epoll_reactor.ipp"

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
