// Why a relay got no backend, and the short duration form its text uses.
#include "servers_pool/pool/obtain_error.hpp"

#include <fmt/format.h>

namespace servers_pool::pool {

namespace {

// The whole part and up to nine fraction digits (trailing zeros dropped) of
// `value` / `unit`, followed by the suffix.
std::string with_fraction(std::uint64_t value, std::uint64_t unit, int digits, const char* suffix) {
    std::string text = fmt::format("{}", value / unit);
    std::uint64_t rest = value % unit;
    if (rest != 0) {
        std::string fraction = fmt::format("{:0{}}", rest, digits);
        while (!fraction.empty() && fraction.back() == '0') {
            fraction.pop_back();
        }
        text += '.';
        text += fraction;
    }
    return text + suffix;
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) {
        return with_fraction(ns, 1'000'000'000, 9, "s");
    }
    if (ns >= 1'000'000) {
        return with_fraction(ns, 1'000'000, 6, "ms");
    }
    if (ns >= 1'000) {
        return with_fraction(ns, 1'000, 3, "µs");
    }
    return fmt::format("{}ns", ns);
}

std::string ObtainError::message() const {
    return std::visit(errors::Overloaded{
                          [](const ObtainTimeout& timeout) {
                              return fmt::format("Timeout {} expired", debug_duration(timeout.duration));
                          },
                          [](const NoSuchBackend&) { return std::string("No backend for requested user and database"); },
                          [](const Unavailable&) { return std::string("No backend is available"); },
                      },
                      variant());
}

std::string ObtainError::debug_string() const {
    return std::visit(errors::Overloaded{
                          [](const ObtainTimeout& timeout) {
                              return fmt::format("ObtainTimeout {{ source: Elapsed(()), duration: {} }}",
                                                 debug_duration(timeout.duration));
                          },
                          [](const NoSuchBackend& no_such) {
                              return fmt::format("NoSuchBackend {{ source: {} }}", no_such.source.debug_string());
                          },
                          [](const Unavailable&) { return std::string("Unavailable"); },
                      },
                      variant());
}

}  // namespace servers_pool::pool
