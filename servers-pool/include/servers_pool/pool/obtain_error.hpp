#pragma once
// Why a relay got no backend. The relay builds ObtainTimeout itself when its
// `client_wait_limit` passes; the pool handle gives the other two.
//
//   ObtainError error = ObtainTimeout{runtime::Elapsed(), std::chrono::seconds(5)};
//   error.message();   // "Timeout 5s expired", caused by "deadline has elapsed"

#include <chrono>
#include <string>

#include "errors/variant_error.hpp"
#include "runtime/time.hpp"
#include "servers_pool/duration_text.hpp"
#include "servers_pool/pool/backend_request.hpp"

namespace servers_pool::pool {

struct ObtainTimeout {
    runtime::Elapsed source;
    std::chrono::nanoseconds duration{0};
};

struct NoSuchBackend {
    NoBackendForUserDb source;
};

struct Unavailable {};

enum class ObtainErrorKind {
    ObtainTimeout,  // "Timeout {} expired"
    NoSuchBackend,  // "No backend for requested user and database"
    Unavailable,    // "No backend is available"
};

class ObtainError final : public errors::VariantError<ObtainErrorKind, ObtainTimeout, NoSuchBackend, Unavailable> {
public:
    using VariantError::VariantError;
    std::string message() const override;
    // ObtainTimeout { source: Elapsed(()), duration: 5s }, NoSuchBackend { source: ... }, Unavailable
    std::string debug_string() const;
};

using servers_pool::debug_duration;

}  // namespace servers_pool::pool
