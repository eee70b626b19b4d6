// The tracker of what a held backend still owes, driven message by message.
#include "relay/exchange_tracker.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "relay/session_settings.hpp"

namespace relay {

namespace {

using protocol::BackendMessageKind;
using protocol::FrontendMessageKind;

// A tracker holding more than this between backends gives its room back.
constexpr std::size_t kept_room = 4096;

// True for the entries the server closes with a ReadyForQuery of their own. pop(), push() and
// skip_to_sync() use it to keep ready_owed_ equal to the number of such entries from head_ on; a
// kind missing here would skew that count.
bool yields_ready(ExchangeTracker::Awaiting what) noexcept {
    return what == ExchangeTracker::Awaiting::Sync || what == ExchangeTracker::Awaiting::Query ||
           what == ExchangeTracker::Awaiting::FunctionCall;
}

// The size test comes first so that memcmp never reads past a short body. The tag has to end right
// after the word, at a zero byte or at the end of the body: "LISTEN" matches, "LISTENER" does not.
bool tag_is_listen(std::span<const std::byte> body) {
    constexpr std::string_view listen = "LISTEN";
    return body.size() >= listen.size() && std::memcmp(body.data(), listen.data(), listen.size()) == 0 &&
           (body.size() == listen.size() || body[listen.size()] == std::byte{0});
}

// The tag is cut at its first zero byte. Without one, find gives npos and substr keeps the whole
// body, so an unterminated tag is still read within its bounds.
bool changes_settings(std::span<const std::byte> body) {
    std::string_view tag(reinterpret_cast<const char*>(body.data()), body.size());
    tag = tag.substr(0, tag.find('\0'));
    return tag_changes_settings(tag);
}

}  // namespace

// Forgets everything about the previous backend, the sticky flags included; nothing else in this
// file clears unknown_, listened_, prepared_ or set_settings_.
void ExchangeTracker::reset() noexcept {
    awaiting_.clear();
    // clear() keeps the capacity, so one long pipeline would otherwise hold its memory for as long
    // as the tracker lives.
    if (awaiting_.capacity() > kept_room) {
        awaiting_.shrink_to_fit();
    }
    head_ = 0;
    ready_owed_ = 0;
    status_ = protocol::Readiness::Idle;
    open_batch_ = skipping_ = false;
    copy_ = Copy::None;
    unknown_ = listened_ = prepared_ = set_settings_ = false;
}

// Needs an entry at head_. Answered entries are stepped over rather than erased, and their room is
// reused only once the queue runs empty, so removing one never shifts those behind it.
void ExchangeTracker::pop() noexcept {
    if (yields_ready(awaiting_[head_])) {
        --ready_owed_;
    }
    ++head_;
    if (head_ >= awaiting_.size()) {
        awaiting_.clear();
        head_ = 0;
    }
}

void ExchangeTracker::push(Awaiting what) {
    if (copy_ == Copy::Running) {
        // Only COPY data, CopyDone and CopyFail belong in a running COPY:
        // the server fails the COPY on anything else.
        unknown_ = true;
        return;
    }
    awaiting_.push_back(what);
    if (yields_ready(what)) {
        ++ready_owed_;
    }
}

// Only ever raises set_settings_: a later statement without such a call does not lower it.
void ExchangeTracker::client_statement(std::span<const std::byte> body) noexcept {
    if (text_calls_set_config(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))) {
        set_settings_ = true;
    }
}

void ExchangeTracker::client_message(FrontendMessageKind kind) {
    // Noted before the checks below, so a Parse counts even when the tracker has lost its place or
    // the server is skipping to a Sync.
    if (kind == FrontendMessageKind::Parse) {
        prepared_ = true;
    }
    // Once unknown_ is set the queue no longer matches the server, and it stays frozen until
    // reset().
    if (unknown_) {
        return;
    }
    switch (kind) {
        case FrontendMessageKind::Parse: push_extended(Awaiting::Parse); return;
        case FrontendMessageKind::Bind: push_extended(Awaiting::Bind); return;
        case FrontendMessageKind::Close: push_extended(Awaiting::Close); return;
        case FrontendMessageKind::Describe: push_extended(Awaiting::Describe); return;
        case FrontendMessageKind::Execute: push_extended(Awaiting::Execute); return;
        case FrontendMessageKind::Flush: return;
        case FrontendMessageKind::Sync:
            if (copy_ == Copy::Running) {
                return;  // ignored by a running COPY
            }
            // A Sync ends both the batch and the skipping after an error. It is queued directly,
            // since push() would set unknown_ during a running COPY, where a Sync does no harm.
            skipping_ = false;
            open_batch_ = false;
            awaiting_.push_back(Awaiting::Sync);
            ++ready_owed_;
            return;
        case FrontendMessageKind::Query:
        case FrontendMessageKind::FunctionCall:
            // After an error in an extended batch the server discards these too until a Sync, so
            // no reply will come for them.
            if (skipping_) {
                return;
            }
            push(kind == FrontendMessageKind::Query ? Awaiting::Query : Awaiting::FunctionCall);
            return;
        case FrontendMessageKind::CopyData:
            if (copy_ != Copy::Running && copy_ != Copy::Aborted) {
                unknown_ = true;
            }
            return;
        case FrontendMessageKind::CopyDone:
        case FrontendMessageKind::CopyFail:
            // ClientEnded means the data is complete but the server's verdict is still due;
            // CommandComplete or ErrorResponse clears it. After an abort the verdict has already
            // come, so the client's end message closes the COPY at once.
            if (copy_ == Copy::Running) {
                copy_ = Copy::ClientEnded;
            } else if (copy_ == Copy::Aborted) {
                copy_ = Copy::None;
            } else {
                unknown_ = true;
            }
            return;
        case FrontendMessageKind::Password:
        case FrontendMessageKind::Terminate: unknown_ = true; return;
    }
}

void ExchangeTracker::push_extended(Awaiting what) {
    if (skipping_) {
        return;  // the server skips it
    }
    open_batch_ = true;
    push(what);
}

BackendVerdict ExchangeTracker::unexpected() noexcept {
    unknown_ = true;
    return BackendVerdict::Unexpected;
}

// Drops the entries the failed batch will never answer. With Parse, Bind, Execute, Sync queued and
// Bind failing, head_ moves to the Sync, whose ReadyForQuery is still owed. With no Sync queued,
// skipping_ makes client_message() drop what follows until one is sent.
void ExchangeTracker::skip_to_sync() noexcept {
    while (head_ < awaiting_.size() && awaiting_[head_] != Awaiting::Sync) {
        if (yields_ready(awaiting_[head_])) {
            --ready_owed_;
        }
        ++head_;
    }
    if (head_ >= awaiting_.size()) {
        awaiting_.clear();
        head_ = 0;
        skipping_ = true;
    }
}

// Needs an Execute or Query at head_, which the caller has checked; the range below starts one
// past it.
BackendVerdict ExchangeTracker::start_copy_in() noexcept {
    // Syncs the client sent with the COPY's Execute are read by the COPY,
    // which ignores them; anything else would fail it.
    const bool only_syncs = std::all_of(awaiting_.begin() + static_cast<std::ptrdiff_t>(head_) + 1, awaiting_.end(),
                                        [](Awaiting what) { return what == Awaiting::Sync; });
    if (!only_syncs) {
        return unexpected();
    }
    // Each dropped Sync had been counted once. Execute, Sync, Sync goes from two owed to none,
    // leaving the Execute alone in the queue.
    ready_owed_ -= awaiting_.size() - (head_ + 1);
    awaiting_.resize(head_ + 1);
    // The Syncs that closed an Execute's batch are gone, so the client must send another after the
    // COPY. A Query brings its own ReadyForQuery and leaves no batch open.
    open_batch_ = head_is(Awaiting::Execute);
    copy_ = Copy::Running;
    return BackendVerdict::CopyIn;
}

// Matches each reply against the oldest unanswered entry. The sticky flags are updated first, so
// they stay current even when unknown_ stops the matching; from then on errors are still told
// apart, but no Ready is reported.
BackendVerdict ExchangeTracker::backend_message(BackendMessageKind kind, std::span<const std::byte> body) {
    if (kind == BackendMessageKind::NotificationResponse) {
        listened_ = true;
    }
    if (kind == BackendMessageKind::CommandComplete && tag_is_listen(body)) {
        listened_ = true;
    }
    if (kind == BackendMessageKind::CommandComplete && changes_settings(body)) {
        set_settings_ = true;
    }
    if (unknown_) {
        return kind == BackendMessageKind::ErrorResponse ? BackendVerdict::Error : BackendVerdict::Reply;
    }
    const bool in_execute = head_is(Awaiting::Execute);
    const bool in_query = head_is(Awaiting::Query);
    switch (kind) {
        case BackendMessageKind::ParseComplete:
            if (!head_is(Awaiting::Parse)) return unexpected();
            pop();
            return BackendVerdict::Reply;
        case BackendMessageKind::BindComplete:
            if (!head_is(Awaiting::Bind)) return unexpected();
            pop();
            return BackendVerdict::Reply;
        case BackendMessageKind::CloseComplete:
            if (!head_is(Awaiting::Close)) return unexpected();
            pop();
            return BackendVerdict::Reply;
        // Does not finish the Describe: a RowDescription or NoData follows and pops it.
        case BackendMessageKind::ParameterDescription:
            if (!head_is(Awaiting::Describe)) return unexpected();
            return BackendVerdict::Reply;
        case BackendMessageKind::RowDescription:
            if (head_is(Awaiting::Describe)) {
                pop();
                return BackendVerdict::Reply;
            }
            return in_query ? BackendVerdict::Reply : unexpected();
        case BackendMessageKind::NoData:
            if (!head_is(Awaiting::Describe)) return unexpected();
            pop();
            return BackendVerdict::Reply;
        case BackendMessageKind::DataRow:
        case BackendMessageKind::CopyOutResponse:
        case BackendMessageKind::CopyData:
        case BackendMessageKind::CopyDone: return in_execute || in_query ? BackendVerdict::Reply : unexpected();
        case BackendMessageKind::CommandComplete:
        case BackendMessageKind::EmptyQueryResponse:
            if (!in_execute && !in_query) return unexpected();
            if (copy_ == Copy::Running) return unexpected();
            copy_ = Copy::None;
            // An Execute ends here, but a Query may hold several statements, each with its own
            // CommandComplete, and stays queued until ReadyForQuery.
            if (in_execute) pop();
            return BackendVerdict::Reply;
        case BackendMessageKind::PortalSuspended:
            if (!in_execute) return unexpected();
            pop();
            return BackendVerdict::Reply;
        case BackendMessageKind::CopyInResponse:
            if ((!in_execute && !in_query) || copy_ != Copy::None) return unexpected();
            return start_copy_in();
        case BackendMessageKind::FunctionCallResponse:
            return head_is(Awaiting::FunctionCall) ? BackendVerdict::Reply : unexpected();
        case BackendMessageKind::ErrorResponse:
            // A COPY ends with the error; COPY data the client still sends is
            // ignored until its CopyDone or CopyFail.
            copy_ = copy_ == Copy::Running ? Copy::Aborted : Copy::None;
            // A failed Query, Sync or FunctionCall stays at the head because its ReadyForQuery
            // still follows. Any other entry belongs to an extended batch, which the server
            // abandons up to the next Sync.
            if (head_ < awaiting_.size() && !in_query && !head_is(Awaiting::Sync) && !head_is(Awaiting::FunctionCall)) {
                skip_to_sync();
            }
            return BackendVerdict::Error;
        case BackendMessageKind::ReadyForQuery: {
            if (!head_is(Awaiting::Query) && !head_is(Awaiting::Sync) && !head_is(Awaiting::FunctionCall)) {
                return unexpected();
            }
            // An empty body or an unrecognized status byte counts as unexpected, leaving status_
            // and the queue as they were.
            const auto readiness = body.empty() ? std::nullopt
                                                : protocol::parse_readiness(std::to_integer<std::uint8_t>(body[0]));
            if (!readiness) return unexpected();
            status_ = *readiness;
            pop();
            return BackendVerdict::Ready;
        }
        case BackendMessageKind::NoticeResponse:
        case BackendMessageKind::ParameterStatus:
        case BackendMessageKind::NotificationResponse:
        case BackendMessageKind::NegotiateProtocolVersion: return BackendVerdict::Reply;
        case BackendMessageKind::AuthenticationRequest:
        case BackendMessageKind::BackendKeyData:
        case BackendMessageKind::CopyBothResponse: return unexpected();
    }
    return unexpected();
}

// Says only that no exchange is under way; a transaction may still be open, which status_ tells.
bool ExchangeTracker::settled() const noexcept {
    return !unknown_ && head_ >= awaiting_.size() && copy_ == Copy::None && !skipping_ && !open_batch_;
}

// Unlike settled(), allows unanswered entries: two pipelined queries give 2. No number is given
// while a COPY, an open batch or skipping leaves the outcome dependent on what the client sends
// next.
std::optional<std::uint64_t> ExchangeTracker::owed_ready_for_query() const noexcept {
    if (unknown_ || copy_ != Copy::None || skipping_ || open_batch_) {
        return std::nullopt;
    }
    return ready_owed_;
}

}  // namespace relay
