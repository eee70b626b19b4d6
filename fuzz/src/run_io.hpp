#pragma once
// Helpers the stream-reading targets share: an input as text, the scripted
// client or server stream that delivers it, and running a coroutine over
// such streams to its end.
#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/targets.hpp"
#include "testkit/memory_stream.hpp"
#include "testkit/run.hpp"

namespace fuzz {

inline std::string_view as_text(Input input) { return {reinterpret_cast<const char*>(input.data()), input.size()}; }

// The input in reads of `read_size` bytes, then the end of the stream.
inline testkit::ReadScript script_of(Input input, std::size_t read_size) {
    testkit::ReadScript script;
    script.chunks(as_text(input), read_size);
    return script;
}

// A coroutine over memory streams never waits on anything outside the
// process: one that does not finish within the limit is a hang, and
// testkit::run throws, ending the process.
template <typename T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    return testkit::run(io, std::move(task), std::chrono::seconds(10));
}

}  // namespace fuzz
