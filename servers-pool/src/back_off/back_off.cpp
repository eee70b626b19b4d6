// Back-off decisions after failed connection attempts.
#include "servers_pool/back_off/back_off.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "config_reader/duration.hpp"
#include "errors/error_chain.hpp"
#include "logging/logger.hpp"
#include "runtime/random.hpp"

namespace servers_pool::back_off {

namespace {

constexpr const char* log_target = "servers_pool::back_off";
constexpr std::uint64_t jitter_millis = 3000;
// The longest base wait: room is left for the jitter (about 292 years in all).
constexpr Nanos longest_base_wait = Nanos::max() - std::chrono::milliseconds(jitter_millis);

namespace de = db_connection::establish::error_variants;

// The I/O error behind a failure, when the failure is one worth retrying.
const errors::IoError* io_cause(const server::ServerEstablishError& error) {
    if (const auto* connect = error.get_if<server::ServerEstablishError::Connect>()) {
        const auto* establish = connect->source.get_if<connection::Error::Establish>();
        return establish != nullptr ? &establish->source : nullptr;
    }
    if (const auto* timed_out = error.get_if<server::ServerEstablishError::TimedOut>()) {
        return &timed_out->source;
    }
    const db_connection::establish::Error* inner = nullptr;
    if (const auto* login = error.get_if<server::ServerEstablishError::Login>()) inner = &login->source;
    if (const auto* ready = error.get_if<server::ServerEstablishError::WaitReady>()) inner = &ready->source;
    if (inner == nullptr) {
        return nullptr;
    }
    if (const auto* startup = inner->get_if<de::Startup>()) return &startup->source;
    if (const auto* sending = inner->get_if<de::AuthSending>()) return &sending->source;
    const protocol::LoadError* load = nullptr;
    if (const auto* l = inner->get_if<de::LoginPacketLoad>()) load = &l->source;
    if (const auto* l = inner->get_if<de::WaitReadyPacketLoad>()) load = &l->source;
    if (load == nullptr) {
        return nullptr;
    }
    if (const auto* id = load->get_if<protocol::LoadError::MessageID>()) return &id->source;
    if (const auto* length = load->get_if<protocol::LoadError::Length>()) return &length->source;
    if (const auto* body = load->get_if<protocol::LoadError::Body>()) return &body->source;
    return nullptr;
}

std::string human(Nanos wait) {
    const auto count = static_cast<std::uint64_t>(wait.count());
    return config_reader::format_duration(
        config_reader::Duration{count / 1'000'000'000, static_cast<std::uint32_t>(count % 1'000'000'000)});
}

}  // namespace

BackOff new_back_off(const BackOffConfig& config) {
    // Durations past the longest wait are cut to it (to_nanoseconds saturates
    // too), so that neither the interpolation nor the jitter can overflow.
    const Nanos min_wait = std::min(config.min_wait.to_nanoseconds(), longest_base_wait);
    const Nanos max_wait = std::clamp(config.max_wait.to_nanoseconds(), min_wait, longest_base_wait);
    return BackOff{config.max_wait_at, 0, min_wait, max_wait};
}

Nanos base_wait(const BackOff& back_off) {
    // `max_wait_at` 0 and 1 leave no steps to climb: the wait is `max_wait`.
    if (back_off.max_wait_at <= 1) {
        return back_off.max_wait;
    }
    // The first failure waits `min_wait`; each further one climbs a step.
    const std::uint64_t steps = back_off.max_wait_at - 1;
    const std::uint64_t climbed = back_off.attempt == 0 ? 0 : back_off.attempt - 1;
    const std::uint64_t k = std::min(climbed, steps);
    if (k == steps) {
        return back_off.max_wait;
    }
    const double difference = static_cast<double>((back_off.max_wait - back_off.min_wait).count()) / 1e9;
    const double added = difference * (static_cast<double>(k) / static_cast<double>(steps));
    // Below the difference (k < steps), which fits: rounding cannot reach past it.
    const auto step = Nanos(static_cast<std::int64_t>(std::llround(added * 1e9)));
    return std::min(back_off.min_wait + std::min(step, back_off.max_wait - back_off.min_wait), back_off.max_wait);
}

std::variant<std::monostate, Wait, RetryNow> back_off_delay(const BackOff& back_off, const errors::IoError& error) {
    using Kind = errors::IoError::Kind;
    Kind kind = error.kind();
    if (error.os_code()) {
        kind = errors::IoError::kind_of_os_code(*error.os_code());
        if (*error.os_code() == EINTR) {
            return RetryNow{};
        }
    }
    switch (kind) {
        case Kind::ConnectionRefused:
        case Kind::ConnectionReset:
        case Kind::ConnectionAborted:
        case Kind::NotConnected:
        case Kind::AddrNotAvailable:
        case Kind::BrokenPipe: break;
        case Kind::Interrupted: return RetryNow{};
        case Kind::TimedOut:
            // Only the attempt limit of our own makes this error without an
            // OS number: back off as from a refused connection.
            if (!error.os_code()) break;
            return std::monostate{};
        default: return std::monostate{};
    }
    const auto jitter = std::chrono::milliseconds(runtime::random_below(jitter_millis));
    return Wait{base_wait(back_off) + jitter};
}

Nanos back_off_retry(BackOff& back_off) {
    ++back_off.attempt;
    return base_wait(back_off) + std::chrono::milliseconds(runtime::random_below(jitter_millis));
}

BackOffDecision back_off_next(BackOff& back_off, server::ServerEstablishError error) {
    ++back_off.attempt;
    const errors::IoError* cause = io_cause(error);
    if (cause == nullptr) {
        return GiveUp{std::move(error)};
    }
    auto delay = back_off_delay(back_off, *cause);
    if (auto* wait = std::get_if<Wait>(&delay)) {
        TYRN_LOG_WARN(log_target, "{}, attempt #{}, will retry in {}", errors::ErrorChain{error}, back_off.attempt,
                      human(wait->duration));
        return *wait;
    }
    if (std::holds_alternative<RetryNow>(delay)) {
        TYRN_LOG_WARN(log_target, "{}, attempt #{}, will retry immediately", errors::ErrorChain{error},
                      back_off.attempt);
        return RetryNow{};
    }
    return GiveUp{std::move(error)};
}

}  // namespace servers_pool::back_off
