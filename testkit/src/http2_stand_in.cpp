// The stand-in HTTP/2 server: nghttp2's server session over asio, on a thread.
#include "testkit/http2_stand_in.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace testkit {

struct Http2StandIn::Impl {
    // Must stay ahead of the acceptor: that is built from it and has to be destroyed before it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
};

// One client connection. No list holds it: the pending read, write and timer handlers each keep a
// shared pointer, and it goes away when the last of them is done. It must be created by
// make_shared, as start() already calls shared_from_this().
struct Http2StandInSession : std::enable_shared_from_this<Http2StandInSession> {
    struct Stream {
        std::string method;
        std::string path;
        std::string authority;
        // The reply's body, with offset marking how much nghttp2 has taken so far. Bytes of a
        // request body are not kept.
        std::string body;
        std::size_t offset = 0;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    Http2StandInSession(Http2StandIn& server, boost::asio::ip::tcp::socket s, int number)
        : owner(server), socket(std::move(s)), connection(number) {}
    ~Http2StandInSession() {
        if (session != nullptr) {
            nghttp2_session_del(session);
        }
    }

    Http2StandIn& owner;
    boost::asio::ip::tcp::socket socket;
    int connection;
    nghttp2_session* session = nullptr;
    // Pointers to entries are handed to nghttp2 as data sources. A map keeps its elements in place
    // when others are added or removed; a container that moves them would break this.
    std::map<std::int32_t, Stream> streams;
    std::array<std::uint8_t, 16384> buffer{};
    bool writing = false;

    static Http2StandInSession& of(void* user_data) { return *static_cast<Http2StandInSession*>(user_data); }

    void start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
                // Only a header block that opens a request creates a stream; trailers arrive in
                // another category and find the existing entry.
                if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                    of(user_data).streams[frame->hd.stream_id];
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks,
            [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
               const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
                auto& streams = of(user_data).streams;
                const auto found = streams.find(frame->hd.stream_id);
                if (found == streams.end()) {
                    return 0;
                }
                const std::string_view key(reinterpret_cast<const char*>(name), name_length);
                std::string text(reinterpret_cast<const char*>(value), value_length);
                if (key == ":method") {
                    found->second.method = std::move(text);
                } else if (key == ":path") {
                    found->second.path = std::move(text);
                } else if (key == ":authority") {
                    found->second.authority = std::move(text);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
                // END_STREAM marks the request as complete. It sits on the HEADERS frame when
                // there is no body, and otherwise on the last DATA frame.
                if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
                    of(user_data).answer(frame->hd.stream_id);
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
                // Also destroys a pending delay timer; its handler then gets an error and sends
                // nothing.
                of(user_data).streams.erase(stream_id);
                return 0;
            });
        nghttp2_session_server_new(&session, callbacks, this);
        // The session has made its own copy of the callbacks, so they can be freed here.
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 requires a server's first frame to be SETTINGS, so it is queued and flushed
        // before any reading.
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
        flush();
        read();
    }

    void answer(std::int32_t stream_id) {
        const auto found = streams.find(stream_id);
        if (found == streams.end()) {
            return;
        }
        Stream& stream = found->second;
        // next_reply() takes the owner's mutex and releases it before the lock below. Calling it
        // inside that block would deadlock.
        Http2StandIn::Reply reply = owner.next_reply(stream.method, stream.path);
        {
            std::lock_guard lock(owner.mutex_);
            owner.seen_.push_back({stream.method, stream.path, stream.authority, connection});
        }
        // The request is already recorded and its scripted reply used up; the stream simply stays
        // open without an answer.
        if (reply.hang) {
            return;
        }
        stream.body = std::move(reply.body);
        if (reply.delay.count() == 0) {
            // Inside nghttp2's receive callback: the read loop sends it afterwards.
            respond(stream_id, reply.status, false);
            return;
        }
        stream.timer = std::make_unique<boost::asio::steady_timer>(socket.get_executor(), reply.delay);
        // Holding self keeps the session alive until the timer fires or is cancelled. It runs
        // outside nghttp2's callbacks, so respond() is told to flush by itself; nothing else might
        // trigger a send.
        stream.timer->async_wait([self = shared_from_this(), stream_id, status = reply.status](auto error) {
            if (!error) {
                self->respond(stream_id, status, true);
            }
        });
    }

    // Queues the response in nghttp2. The stream is looked up again because the client may have
    // reset it during a delay. send_now must be false inside a receive callback, where nghttp2
    // does not allow sending.
    void respond(std::int32_t stream_id, int status, bool send_now) {
        const auto found = streams.find(stream_id);
        if (found == streams.end()) {
            return;
        }
        const std::string status_key = ":status";
        const std::string status_text = std::to_string(status);
        nghttp2_nv header{reinterpret_cast<std::uint8_t*>(const_cast<char*>(status_key.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(status_text.data())), status_key.size(),
                          status_text.size(), NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider provider{};
        provider.source.ptr = &found->second;
        // nghttp2 calls this whenever it can send more body. With a body of 20000 bytes and room
        // for 16384, the first call copies 16384 and the second the remaining 3616 and sets the
        // end flag. An empty body sets the flag on the first call.
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto& stream = *static_cast<Stream*>(source->ptr);
            const std::size_t count = std::min(length, stream.body.size() - stream.offset);
            std::memcpy(out, stream.body.data() + stream.offset, count);
            stream.offset += count;
            if (stream.offset == stream.body.size()) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            }
            return static_cast<ssize_t>(count);
        };
        // nghttp2 copies the header name and value here, so the local strings may go. The body is
        // not copied and is read from the stream entry later.
        nghttp2_submit_response(session, stream_id, &header, 1, &provider);
        if (send_now) {
            flush();
        }
    }

    void read() {
        socket.async_read_some(boost::asio::buffer(buffer), [self = shared_from_this()](auto error, std::size_t n) {
            if (error) {
                return;
            }
            // Runs the callbacks for every frame completed by these bytes, which may queue
            // replies. A negative result is a fatal protocol or memory error: no further read is
            // started, so the session is released once its other handlers are done.
            if (nghttp2_session_mem_recv(self->session, self->buffer.data(), n) < 0) {
                return;
            }
            self->flush();
            self->read();
        });
    }

    // Sends what nghttp2 has queued, one chunk at a time, and calls itself after each write until
    // nothing is left.
    void flush() {
        // The data belongs to the session and is valid only until the next mem_send call, so no
        // new chunk may be fetched during a write. Frames queued meanwhile are picked up when that
        // write completes.
        if (writing) {
            return;
        }
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(session, &data);
        if (length <= 0) {
            return;
        }
        writing = true;
        boost::asio::async_write(socket, boost::asio::buffer(data, static_cast<std::size_t>(length)),
                                 [self = shared_from_this()](auto error, std::size_t) {
                                     self->writing = false;
                                     if (!error) {
                                         self->flush();
                                     }
                                 });
    }
};

namespace {

// Waits for one connection, starts its session and then waits for the next. The references stay
// valid because the server's destructor stops the io_context and joins the thread before its
// members go.
void accept_next(Http2StandIn& server, Http2StandIn::Impl& impl, std::mutex& mutex, int& connections) {
    impl.acceptor.async_accept([&server, &impl, &mutex, &connections](auto error, boost::asio::ip::tcp::socket socket) {
        if (error) {
            return;
        }
        int number = 0;
        {
            std::lock_guard lock(mutex);
            number = ++connections;
        }
        std::make_shared<Http2StandInSession>(server, std::move(socket), number)->start();
        accept_next(server, impl, mutex, connections);
    });
}

}  // namespace

errors::Result<std::unique_ptr<Http2StandIn>, errors::IoError> Http2StandIn::start(const std::string& address) {
    boost::system::error_code error;
    const auto ip = boost::asio::ip::make_address_v4(address, error);
    if (error || !ip.is_loopback()) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidInput,
                                                       "a stand-in listens on a loopback address only"));
    }
    std::unique_ptr<Http2StandIn> server(new Http2StandIn());
    server->address_ = address;
    server->impl_ = std::make_unique<Impl>();
    auto& acceptor = server->impl_->acceptor;
    const boost::asio::ip::tcp::endpoint endpoint(ip, 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(64, error);
    }
    if (error) {
        return std::unexpected(errors::IoError::from_error_code(error));
    }
    server->port_ = acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts; io.run() returns at once when it has no
    // work.
    accept_next(*server, *server->impl_, server->mutex_, server->connections_);
    server->thread_ = std::thread([impl = server->impl_.get()] { impl->io.run(); });
    return server;
}

Http2StandIn::~Http2StandIn() {
    // Stops the loop without finishing open requests, then joins, so no handler is running when
    // the members are destroyed. A server whose setup failed has no thread yet, hence the check.
    impl_->io.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string Http2StandIn::authority() const { return fmt::format("{}:{}", address_, port_); }

// Replaces the whole list for this method and path, including replies not yet used.
void Http2StandIn::script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[{method, path}] = std::move(replies);
}

std::vector<Http2StandIn::Seen> Http2StandIn::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

int Http2StandIn::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

Http2StandIn::Reply Http2StandIn::next_reply(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = scripts_.find({method, path});
    if (found == scripts_.end() || found->second.empty()) {
        // A request without a script, or with an empty one, gets a 404, so a test sees a clear
        // answer instead of a hang.
        return Reply{.status = 404, .body = "not scripted"};
    }
    Reply reply = found->second.front();
    // The last reply is kept and repeated: a script of 503 and 200 answers 503 once and 200 from
    // then on.
    if (found->second.size() > 1) {
        found->second.erase(found->second.begin());
    }
    return reply;
}

}  // namespace testkit
