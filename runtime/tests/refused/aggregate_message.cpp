// Must not compile: a bounded channel of an aggregate with a non-trivial
// destructor, sent the natural way. The build of this file is a test that
// passes when the compiler refuses it with the channels' own message.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/mpsc.hpp"

namespace {

struct Request {
    std::string text;
};

[[maybe_unused]] boost::asio::awaitable<void> send_one(runtime::mpsc::Sender<Request>& tx) {
    (void)co_await tx.send(Request{"hello"});
}

}  // namespace
