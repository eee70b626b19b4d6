// The consensus node's error texts, variant names and debug forms.
#include "kolda/state/errors.hpp"

#include <fmt/format.h>

#include "kolda/state/texts.hpp"

namespace kolda::state {

// The visit calls the handler for the alternative held. There is no catch-all, so a new
// alternative without a matching handler does not compile. Numbers are printed as bare values
// here, while debug() passes the indexes through debug_text.
std::string LogError::message() const {
    namespace v = log_error_variants;
    return std::visit(errors::Overloaded{
                          [](const v::WrongCommitCount& e) {
                              return fmt::format("apply count({}) > maximum log count({})", e.count, e.max_apply_count);
                          },
                          [](const v::LogNotFound& e) {
                              return fmt::format("log not found at index {}, minimum index is {}", e.index.value,
                                                 e.minimum_index.value);
                          },
                      },
                      variant());
}

// Everything except WrongCommitCount falls to the second name. A third kind would compile and be
// reported as LogNotFound, so this line has to change along with the variant.
std::string LogError::variant_name() const {
    return kind() == Kind::WrongCommitCount ? "WrongCommitCount" : "LogNotFound";
}

// Prints the variant name and its fields. The doubled braces in the formats are fmt's escape for a
// literal one: count 5 with maximum 3 gives WrongCommitCount { count: 5, max_apply_count: 3 }.
std::string LogError::debug() const {
    namespace v = log_error_variants;
    return std::visit(errors::Overloaded{
                          [](const v::WrongCommitCount& e) {
                              return fmt::format("WrongCommitCount {{ count: {}, max_apply_count: {} }}", e.count,
                                                 e.max_apply_count);
                          },
                          [](const v::LogNotFound& e) {
                              return fmt::format("LogNotFound {{ index: {}, minimum_index: {} }}", debug_text(e.index),
                                                 debug_text(e.minimum_index));
                          },
                      },
                      variant());
}

// The text for a log buffer error does not include its cause; debug() is where the nested error
// shows. The handlers without fields return std::string explicitly, because std::visit needs the
// same return type from all of them.
std::string StateError::message() const {
    namespace v = state_error_variants;
    return std::visit(
        errors::Overloaded{
            [](const v::NodeNotInCluster& e) { return fmt::format("node #{} not in cluster", e.id.value); },
            [](const v::ListenerNode& e) { return fmt::format("node #{} is listener", e.id.value); },
            [](const v::NotLeader&) { return std::string("current node is not leader node"); },
            [](const v::LogBufferError&) { return std::string("log buffer error"); },
        },
        variant());
}

std::string StateError::variant_name() const {
    // Indexed by the position of the alternative held, so the order must match the variant's
    // declaration: index 2 has to be NotLeader. Reordering one side alone still compiles but
    // reports wrong names.
    static constexpr const char* names[] = {"NodeNotInCluster", "ListenerNode", "NotLeader", "LogBufferError"};
    return names[variant().index()];
}

// The names are spelled out again in these formats, so renaming a variant means changing both this
// method and variant_name().
std::string StateError::debug() const {
    namespace v = state_error_variants;
    return std::visit(
        errors::Overloaded{
            [](const v::NodeNotInCluster& e) { return fmt::format("NodeNotInCluster {{ id: {} }}", debug_text(e.id)); },
            [](const v::ListenerNode& e) { return fmt::format("ListenerNode {{ id: {} }}", debug_text(e.id)); },
            [](const v::NotLeader&) { return std::string("NotLeader"); },
            [](const v::LogBufferError& e) { return fmt::format("LogBufferError {{ source: {} }}", e.source.debug()); },
        },
        variant());
}

// Gives the short text for each alternative. Wrapped sources are left out, so a failed send reads
// the same whatever caused it; a log line that needs the cause should use debug(). As there is no
// catch-all handler, a new alternative has to be given a text before this compiles.
std::string NodeError::message() const {
    namespace v = node_error_variants;
    return std::visit(
        errors::Overloaded{
            [](const v::UdpConfiguration&) { return std::string("udp configuration error"); },
            [](const v::UdpSend&) { return std::string("udp error, while sending"); },
            [](const v::UdpReceive&) { return std::string("udp error, while receiving"); },
            [](const v::UpdateAppliedIndex&) { return std::string("error while updating applied index"); },
            [](const v::PushLog&) { return std::string("error while pushing log to state"); },
            [](const v::ApplyLog& e) { return fmt::format("error while applying log(#{}) to state", e.index.value); },
            [](const v::MissingPayload& e) {
                // Both values identify the log whose payload is absent; the term is needed as well
                // because a log at the same index can be replaced under another term.
                return fmt::format("missing payload error (log index: {}, term: {})", e.index.value, e.term.value);
            },
            [](const v::NotLeader&) { return std::string("node is not leader"); },
            [](const v::NotInCluster& e) { return fmt::format("node@{} not in cluster", e.id.value); },
            [](const v::AlreadyInCluster& e) { return fmt::format("node@{} already in cluster", e.id.value); },
            [](const v::IpInUse& e) { return fmt::format("node with ip {} already in cluster", e.ip.to_string()); },
            [](const v::RemoveLeader&) { return std::string("trying to remove leader"); },
            [](const v::VelkDownLeader&) { return std::string("trying to velk-down leader"); },
            [](const v::NotVelk&) { return std::string("node is not velk"); },
            [](const v::VelkReadyRequired&) { return std::string("velk ready node required"); },
            [](const v::AlreadyLeader&) { return std::string("our node is leader already"); },
            [](const v::LeaderMissing&) { return std::string("cannot set leader to missing node"); },
            [](const v::Stopped&) { return std::string("node is stopped"); },
            [](const v::LogNotCommitted&) { return std::string("log is not commited"); },
        },
        variant());
}

std::string NodeError::variant_name() const {
    // The table is read by alternative index, row after row: 0 is UdpConfiguration, 6 is
    // MissingPayload and 8 is NotInCluster. A new alternative needs its name at the same position
    // as in the variant; one added at the end without a name would read past the table.
    static constexpr const char* names[] = {
        "UdpConfiguration", "UdpSend",   "UdpReceive",        "UpdateAppliedIndex", "PushLog",       "ApplyLog",
        "MissingPayload",   "NotLeader", "NotInCluster",      "AlreadyInCluster",   "IpInUse",       "RemoveLeader",
        "VelkDownLeader",   "NotVelk",   "VelkReadyRequired", "AlreadyLeader",      "LeaderMissing", "Stopped",
        "LogNotCommitted",
    };
    return names[variant().index()];
}

// Takes the name from variant_name() instead of repeating it, so a wrong order in that table shows
// up here too. Alternatives with fields have their own handler; the generic one at the end prints
// the bare name. Unlike message(), a new alternative with fields compiles without a handler and
// its fields are silently left out.
std::string NodeError::debug() const {
    namespace v = node_error_variants;
    // Kept in a local that the handlers capture by reference; they run before this method returns,
    // so the reference stays valid.
    const std::string name = variant_name();
    return std::visit(
        errors::Overloaded{
            [&](const v::UdpConfiguration& e) { return fmt::format("{} {{ source: {} }}", name, e.source.debug()); },
            [&](const v::UdpSend& e) { return fmt::format("{} {{ source: {} }}", name, e.source.debug()); },
            [&](const v::UdpReceive& e) { return fmt::format("{} {{ source: {} }}", name, e.source.debug()); },
            [&](const v::UpdateAppliedIndex& e) { return fmt::format("{} {{ source: {} }}", name, e.source.debug()); },
            [&](const v::PushLog& e) { return fmt::format("{} {{ source: {} }}", name, e.source.debug()); },
            [&](const v::ApplyLog& e) {
                // Shows the index and the nested source, whereas message() gives the index alone.
                return fmt::format("{} {{ index: {}, source: {} }}", name, debug_text(e.index), e.source.debug());
            },
            [&](const v::MissingPayload& e) {
                // This variant prints no source, just the position of the log and its term.
                return fmt::format("{} {{ index: {}, term: {} }}", name, debug_text(e.index), debug_text(e.term));
            },
            [&](const v::NotInCluster& e) { return fmt::format("{} {{ id: {} }}", name, debug_text(e.id)); },
            [&](const v::AlreadyInCluster& e) { return fmt::format("{} {{ id: {} }}", name, debug_text(e.id)); },
            [&](const v::IpInUse& e) { return fmt::format("{} {{ ip: {} }}", name, e.ip.to_string()); },
            [&](const auto&) { return name; },
        },
        variant());
}

}  // namespace kolda::state
