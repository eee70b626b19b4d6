#pragma once
// A fair select over several sources, and the protocol every source follows.
//
//   auto r = co_await runtime::select(rx_a, rx_b, runtime::Sleep(5s));
//   switch (r.index()) { case 0: use(std::get<0>(r)); ... }
//
// The result is a std::variant with one alternative per source, in argument
// order (alternatives may repeat a type: use the index). Polling starts at a
// randomly chosen source and goes round in argument order. Only the source
// that wins takes anything: a receive that loses keeps its message in the
// channel, so no message is ever lost.
//
// Sources (see their headers): mpsc / oneshot / watch receivers, JoinHandle,
// TaskSet, Notify, Sleep, Interval, SignalStream, and the `closed_source()`s
// of senders. Lvalue sources are used in place; temporaries (Sleep) live until
// the end of the `co_await` expression, so await the select directly.
// A source may take part in one select at a time.
//
// A source S provides, all called on the selecting task's worker:
//   std::optional<V> poll_select(const SelectContext&);   // take V if ready
//   void watch_select(const SelectContext&);     // ring ctx.bell on changes
//   void unwatch_select(const SelectContext&);   // stop ringing; undo watch
//
// A select first polls every source once with an empty context (no bell, no
// executor) and arms nothing when one is ready; only then does it make its
// bell, watch every source and poll again. A ready source thus costs one
// poll; poll_select must accept the empty context.

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/detail/doorbell.hpp"
#include "runtime/random.hpp"

namespace runtime {

// What a source is given while a select watches it; both members are empty
// during the first poll, before anything is armed.
struct SelectContext {
    std::shared_ptr<detail::Doorbell> bell;
    boost::asio::any_io_executor executor;  // the selecting task's executor
};

template <typename S>
concept Source = requires(S& s, const SelectContext& ctx) {
    {s.poll_select(ctx)};
    s.watch_select(ctx);
    s.unwatch_select(ctx);
};

// The value a source gives when it wins.
template <typename S>
using source_value_t = typename std::remove_cvref_t<decltype(std::declval<S&>().poll_select(
    std::declval<const SelectContext&>()))>::value_type;

namespace detail {

template <typename... S>
class WatchGuard {
public:
    WatchGuard(std::tuple<S&...>& sources, const SelectContext& ctx) : sources_(sources), ctx_(ctx) {
        std::apply([this](auto&... s) { (s.watch_select(ctx_), ...); }, sources_);
    }
    ~WatchGuard() {
        std::apply([this](auto&... s) { (s.unwatch_select(ctx_), ...); }, sources_);
    }
    WatchGuard(const WatchGuard&) = delete;
    WatchGuard& operator=(const WatchGuard&) = delete;

private:
    std::tuple<S&...>& sources_;
    const SelectContext& ctx_;
};

template <std::size_t I, typename Result, typename Tuple>
bool poll_into(Tuple& sources, const SelectContext& ctx, std::optional<Result>& out) {
    auto value = std::get<I>(sources).poll_select(ctx);
    if (!value) {
        return false;
    }
    out.emplace(std::in_place_index<I>, std::move(*value));
    return true;
}

template <typename Result, typename Tuple, std::size_t... I>
bool poll_at(Tuple& sources, std::size_t index, const SelectContext& ctx, std::optional<Result>& out,
             std::index_sequence<I...>) {
    bool ready = false;
    ((index == I ? (void)(ready = poll_into<I, Result>(sources, ctx, out)) : void()), ...);
    return ready;
}

// One round over every source from `start`; true when one gave its value.
template <typename Result, typename Tuple, std::size_t Count, typename Indices>
bool poll_round(Tuple& sources, std::size_t start, const SelectContext& ctx, std::optional<Result>& out) {
    for (std::size_t k = 0; k < Count; ++k) {
        if (poll_at<Result>(sources, (start + k) % Count, ctx, out, Indices{})) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

// Waits until one of the sources is ready and returns its value.
template <typename... S>
requires(sizeof...(S) > 0 && (Source<std::remove_reference_t<S>> && ...))
    boost::asio::awaitable<std::variant<source_value_t<std::remove_reference_t<S>>...>> select(S&&... sources) {
    using Result = std::variant<source_value_t<std::remove_reference_t<S>>...>;
    using Indices = std::index_sequence_for<S...>;
    constexpr std::size_t count = sizeof...(S);
    std::tuple<std::remove_reference_t<S>&...> refs(sources...);
    const std::size_t start = count == 1 ? 0 : static_cast<std::size_t>(random_below(count));
    if (detail::spend_budget()) {
        co_await detail::yield_to_worker();
    }
    {
        SelectContext unarmed;
        std::optional<Result> out;
        if (detail::poll_round<Result, decltype(refs), count, Indices>(refs, start, unarmed, out)) {
            co_return std::move(*out);
        }
    }
    // Filled member by member: g++ 12 mishandles aggregate initialisers with
    // temporaries inside coroutines.
    SelectContext ctx;
    ctx.bell = detail::make_recycled<detail::Doorbell>();
    ctx.executor = co_await boost::asio::this_coro::executor;
    detail::WatchGuard<std::remove_reference_t<S>...> guard(refs, ctx);
    for (;;) {
        ctx.bell->reset();
        std::optional<Result> out;
        if (detail::poll_round<Result, decltype(refs), count, Indices>(refs, start, ctx, out)) {
            co_return std::move(*out);
        }
        detail::refill_budget();
        co_await ctx.bell->wait();
    }
}

namespace detail {

// Waits on a single source: what every primitive's own wait is built on.
template <typename S>
boost::asio::awaitable<source_value_t<S>> wait_one(S& source) {
    if (spend_budget()) {
        co_await yield_to_worker();
    }
    {
        SelectContext unarmed;
        if (auto value = source.poll_select(unarmed)) {
            co_return std::move(*value);
        }
    }
    SelectContext ctx;
    ctx.bell = make_recycled<Doorbell>();
    ctx.executor = co_await boost::asio::this_coro::executor;
    std::tuple<S&> refs(source);
    WatchGuard<S> guard(refs, ctx);
    for (;;) {
        ctx.bell->reset();
        if (auto value = source.poll_select(ctx)) {
            co_return std::move(*value);
        }
        detail::refill_budget();
        co_await ctx.bell->wait();
    }
}

// A source that is ready once a condition on a shared state holds; the
// condition is checked under `state.mutex` and `list` holds the watchers.
template <typename State>
class ConditionSource {
public:
    using Predicate = bool (*)(const State&);
    ConditionSource(std::shared_ptr<State> state, WakerList State::*list, Predicate ready)
        : state_(std::move(state)), list_(list), ready_(ready) {}

    std::optional<std::monostate> poll_select(const SelectContext&) {
        std::lock_guard lock(state_->mutex);
        return ready_(*state_) ? std::optional<std::monostate>(std::monostate{}) : std::nullopt;
    }
    void watch_select(const SelectContext& ctx) {
        std::lock_guard lock(state_->mutex);
        ((*state_).*list_).add(ctx.bell);
    }
    void unwatch_select(const SelectContext& ctx) {
        std::lock_guard lock(state_->mutex);
        ((*state_).*list_).remove(ctx.bell.get());
    }

private:
    std::shared_ptr<State> state_;
    WakerList State::*list_;
    Predicate ready_;
};

template <typename State>
boost::asio::awaitable<void> wait_condition(std::shared_ptr<State> state, WakerList State::*list,
                                            typename ConditionSource<State>::Predicate ready) {
    ConditionSource<State> source(std::move(state), list, ready);
    co_await wait_one(source);
}

}  // namespace detail
}  // namespace runtime
