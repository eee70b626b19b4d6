// The error of a request for a (user, database) pair no entry serves.
#include "servers_pool/pool/backend_request.hpp"

#include <fmt/format.h>

#include "errors/text.hpp"

namespace servers_pool::pool {

std::string NoBackendForUserDb::message() const {
    return fmt::format("No backend with such user name {} and database {}", *username_, *database_);
}

std::string NoBackendForUserDb::debug_string() const {
    return fmt::format("NoBackendForUserDb {{ username: {}, database: {} }}", errors::quoted(*username_),
                       errors::quoted(*database_));
}

}  // namespace servers_pool::pool
