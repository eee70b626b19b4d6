// The HTTP/2 client's connection: nghttp2's session over an asio TCP socket.
#include "kolda/rest/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/io_error_code.hpp"
#include "runtime/notify.hpp"

namespace kolda::rest {

namespace detail {

// Runs HTTP/2 requests over one TCP socket, with nghttp2 doing the framing. http2_handshake makes
// an Http2Connection that the handle and the driver share. Http2Handle::send submits a request and
// flushes it, then waits; Http2Driver::run reads the socket and feeds nghttp2, whose callbacks
// fill the matching Http2Stream and wake the waiting send or collect. The driver must therefore be
// running before an answer can arrive. Both sides write through flush, and whichever side meets a
// fatal error calls end, which fails the open streams and closes the socket.
struct Http2Stream {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head = false;
    std::string data;
    // Set at the end of the body or on an error. No data is added afterwards, so collect can take
    // the text.
    bool done = false;
    std::optional<Http2Error> error;
    // Shared by changes to the head, the data and the end, so a waiter has to check its own
    // condition again after waking.
    runtime::Notify changed;
    // Shared with the request, which keeps the bytes alive while read_body sends them piece by
    // piece.
    std::shared_ptr<const std::string> body;
    std::size_t body_offset = 0;
};

// The session holds a raw pointer to this object as its user data, so the object must stay at one
// address; http2_handshake creates it behind a shared_ptr.
struct Http2Connection {
    Http2Connection(boost::asio::ip::tcp::socket s, std::size_t limit) : socket(std::move(s)), max_body(limit) {}
    ~Http2Connection() {
        if (session != nullptr) {
            nghttp2_session_del(session);
        }
    }

    boost::asio::ip::tcp::socket socket;
    // Upper bound for the body of each response, not for the connection as a whole.
    std::size_t max_body;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, std::shared_ptr<Http2Stream>> streams;
    bool writing = false;
    bool ended = false;
    // Tells a close by the client's own side from a failure, so that a write cut short by it is
    // not reported as an error.
    bool closed_by_handle = false;
    std::optional<Http2Error> failure;

    // Ends every stream still open with `error`.
    void fail_streams(const Http2Error& error) {
        for (auto& [id, stream] : streams) {
            // Finished streams keep their result, so a body that arrived in full can still be
            // collected after the connection ends.
            if (!stream->done) {
                stream->error = error;
                stream->done = true;
                stream->changed.notify_one();
            }
        }
        streams.clear();
    }

    // Ends the connection once; later calls do nothing, so the first cause stays in failure.
    // Without an error failure stays empty, but streams still open get "connection closed" so that
    // their waiters wake.
    void end(std::optional<Http2Error> error) {
        if (ended) {
            return;
        }
        ended = true;
        if (error) {
            failure = error;
        }
        fail_streams(error.value_or(Http2Error("connection closed")));
        boost::system::error_code ignored;
        // Closing also aborts a read that is pending in Http2Driver::run, which lets its loop
        // finish.
        socket.close(ignored);
    }

    // Writes what the session has to send; one writer at a time, the others
    // leave their output to it.
    boost::asio::awaitable<void> flush() {
        // nghttp2 may reuse the memory behind data at its next mem_send call, so a second writer
        // must not enter while a write is pending. Its frames are not lost: the active writer asks
        // the session again after each write until the length is 0.
        if (writing || ended) {
            co_return;
        }
        writing = true;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto length = nghttp2_session_mem_send(session, &data);
            if (length < 0) {
                end(Http2Error(fmt::format("http2 session error: {}", nghttp2_strerror(static_cast<int>(length)))));
                break;
            }
            if (length == 0) {
                break;
            }
            auto [error, written] = co_await boost::asio::async_write(
                socket, boost::asio::buffer(data, static_cast<std::size_t>(length)),
                boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) {
                end(closed_by_handle
                        ? std::nullopt
                        : std::optional(Http2Error("connection write failed", std::make_shared<errors::IoError>(
                                                                                  connection::io_error_from(error)))));
                break;
            }
        }
        writing = false;
    }
};

}  // namespace detail

namespace {

using detail::Http2Connection;
using detail::Http2Stream;

Http2Connection& connection_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

// Returns a shared pointer, so a callback can go on using the stream after erasing it from the
// map. Unknown ids give null, which includes id 0 of connection-level frames such as SETTINGS.
std::shared_ptr<Http2Stream> stream_of(Http2Connection& connection, std::int32_t id) {
    const auto found = connection.streams.find(id);
    return found == connection.streams.end() ? nullptr : found->second;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    // Takes the header fields of the response head alone; trailers come under another category and
    // are skipped.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) {
        return 0;
    }
    auto stream = stream_of(connection_of(user_data), frame->hd.stream_id);
    if (!stream) {
        // Zero tells nghttp2 to carry on. Another value would make nghttp2_session_mem_recv fail
        // and so end the connection for all its streams.
        return 0;
    }
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string_view text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
        int status = 0;
        // Builds the number digit by digit: "417" goes through 4 and 41 to 417.
        for (char digit : text) {
            status = status * 10 + (digit - '0');
        }
        stream->status = status;
    } else {
        stream->headers.emplace_back(key, text);
    }
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto stream = stream_of(connection_of(user_data), frame->hd.stream_id);
    if (!stream) {
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        // Set once the whole header block is in, so send does not wake to a partial list of
        // headers.
        stream->head = true;
        stream->changed.notify_one();
    }
    // The end flag can sit on the head of an answer without a body, on the last DATA frame or on
    // trailers.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->done = true;
        stream->changed.notify_one();
    }
    return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
    auto& connection = connection_of(user_data);
    auto stream = stream_of(connection, stream_id);
    if (!stream || stream->done) {
        return 0;
    }
    // Checked before appending, so the stored text never exceeds the limit: with a limit of 1000
    // and 900 bytes held, a chunk of 200 is refused while one of 100 still fits.
    if (stream->data.size() + length > connection.max_body) {
        stream->error = Http2Error(fmt::format("response body exceeds {} bytes", connection.max_body));
        stream->done = true;
        stream->changed.notify_one();
        // Cancels this stream alone. The frame is just queued here and goes out with the flush
        // that Http2Driver::run makes after feeding the session.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
        return 0;
    }
    stream->data.append(reinterpret_cast<const char*>(data), length);
    stream->changed.notify_one();
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto& connection = connection_of(user_data);
    auto stream = stream_of(connection, stream_id);
    if (!stream) {
        return 0;
    }
    // A stream that is already done keeps its own result, such as the size error set before its
    // cancellation. A close without an error code after the head ends the body normally.
    if (!stream->done) {
        if (error_code != NGHTTP2_NO_ERROR) {
            stream->error = Http2Error(fmt::format("stream closed with error: {}", nghttp2_http2_strerror(error_code)));
        } else if (!stream->head) {
            stream->error = Http2Error("stream closed before the answer's head");
        }
        stream->done = true;
        stream->changed.notify_one();
    }
    // Drops the map's share; a response body that still refers to the stream keeps it alive.
    connection.streams.erase(stream_id);
    return 0;
}

// Called by nghttp2 during flush whenever it can send more of the request body. With a buffer of
// 16384 bytes a body of 20000 goes out as 16384 and then 3616, the second piece carrying the EOF
// flag that ends the request.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    const std::string& body = *stream.body;
    const std::size_t count = std::min(length, body.size() - stream.body_offset);
    std::memcpy(buffer, body.data() + stream.body_offset, count);
    stream.body_offset += count;
    if (stream.body_offset == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
}

struct SplitUrl {
    std::string scheme;
    std::string authority;
    std::string path;
};

// Splits the URL into the parts HTTP/2 sends as pseudo-headers. The text "a:1/info" gives
// authority "a:1" and path "/info" with the default scheme http; without a slash the path is "/".
// A query after the slash stays in the path.
SplitUrl split_url(std::string_view url) {
    SplitUrl split{"http", "", "/"};
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        split.scheme = std::string(url.substr(0, colon));
        url.remove_prefix(colon + 3);
    }
    const auto slash = url.find('/');
    split.authority = std::string(url.substr(0, slash));
    if (slash != std::string_view::npos) {
        split.path = std::string(url.substr(slash));
    }
    return split;
}

// Points into the two strings without copying, so both must outlive the nghttp2_submit_request
// call, which makes its own copies.
nghttp2_nv header(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Ends the connection when the last handle sharing it is gone. The driver holds the connection but
// not the closer, so a running driver does not keep the socket open. Copying is deleted so that a
// copy cannot end the connection early.
struct Http2Handle::Closer {
    explicit Closer(std::shared_ptr<Http2Connection> c) : connection(std::move(c)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    std::shared_ptr<Http2Connection> connection;
    ~Closer() {
        connection->closed_by_handle = true;
        connection->end(std::nullopt);
    }
};

// Waits for the full body and moves it out of the stream, so it is good for one call. A body
// without a stream gives an empty text.
boost::asio::awaitable<errors::Result<std::string, Http2Error>> Http2Body::collect() {
    if (!stream_) {
        co_return std::string();
    }
    while (!stream_->done) {
        co_await stream_->changed.notified();
    }
    if (stream_->error) {
        co_return std::unexpected(*stream_->error);
    }
    co_return std::move(stream_->data);
}

boost::asio::awaitable<errors::Result<Http2Response, Http2Error>> Http2Handle::send(const Http2Request& request) {
    if (!connection_ || connection_->ended) {
        // Reports the recorded cause if the connection failed, and a plain "connection closed" if
        // it ended without one.
        co_return std::unexpected(connection_ && connection_->failure ? *connection_->failure
                                                                      : Http2Error("connection closed"));
    }
    const SplitUrl url = split_url(request.url);
    // Named variables because the header entries point into them until the request is submitted.
    // The pseudo-headers come first, as HTTP/2 requires them ahead of ordinary fields.
    const std::string method_key = ":method", scheme_key = ":scheme", authority_key = ":authority", path_key = ":path";
    std::vector<nghttp2_nv> headers{header(method_key, request.method), header(scheme_key, url.scheme),
                                    header(authority_key, url.authority), header(path_key, url.path)};
    for (const auto& [name, value] : request.headers) {
        headers.push_back(header(name, value));
    }
    auto stream = std::make_shared<Http2Stream>();
    nghttp2_data_provider provider{};
    // Without a provider nghttp2 ends the request with its headers, so an empty body is sent like
    // a missing one.
    const bool has_body = request.body && !request.body->empty();
    if (has_body) {
        stream->body = request.body;
        provider.source.ptr = stream.get();
        provider.read_callback = read_body;
    }
    const std::int32_t id = nghttp2_submit_request(connection_->session, nullptr, headers.data(), headers.size(),
                                                   has_body ? &provider : nullptr, nullptr);
    if (id < 0) {
        co_return std::unexpected(Http2Error(fmt::format("cannot submit the request: {}", nghttp2_strerror(id))));
    }
    // Registered before the flush: the answer may arrive while the flush is suspended, and the
    // callbacks find the stream by its id. The entry also keeps alive the stream that the provider
    // points to.
    connection_->streams.emplace(id, stream);
    // A local share keeps the connection alive through the waits even if the handle is dropped
    // meanwhile.
    auto connection = connection_;
    co_await connection->flush();
    while (!stream->head && !stream->done) {
        co_await stream->changed.notified();
    }
    // An answer whose head has arrived is returned even if the stream has failed since; collect
    // then reports that error.
    if (!stream->head) {
        co_return std::unexpected(stream->error.value_or(Http2Error("stream ended without an answer")));
    }
    // The head's wake-up may still be pending; the body's waits start afresh.
    Http2Response response{stream->status, stream->headers, Http2Body(stream)};
    co_return response;
}

boost::asio::awaitable<errors::Result<void, Http2Error>> Http2Driver::run() {
    auto connection = connection_;
    std::array<std::uint8_t, 16384> buffer{};
    while (!connection->ended) {
        // With nothing left to read or write the session is over, for instance after a GOAWAY once
        // its streams have closed.
        if (nghttp2_session_want_read(connection->session) == 0 &&
            nghttp2_session_want_write(connection->session) == 0) {
            connection->end(std::nullopt);
            break;
        }
        auto [error, length] = co_await connection->socket.async_read_some(
            boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) {
            // The peer closing the socket counts as a normal end and leaves failure empty, though
            // streams still waiting get an error from end.
            if (connection->closed_by_handle || connection->ended || connection::is_end_of_stream(error)) {
                connection->end(std::nullopt);
            } else {
                connection->end(Http2Error("connection read failed",
                                           std::make_shared<errors::IoError>(connection::io_error_from(error))));
            }
            break;
        }
        // Runs the callbacks for the frames in the buffer. The session keeps an unfinished frame,
        // so reads need not match frame borders.
        const auto processed = nghttp2_session_mem_recv(connection->session, buffer.data(), length);
        if (processed < 0) {
            connection->end(
                Http2Error(fmt::format("http2 protocol error: {}", nghttp2_strerror(static_cast<int>(processed)))));
            break;
        }
        // Feeding the session can queue replies such as SETTINGS acknowledgements and window
        // updates; unsent, they would leave the peer waiting once its send window is used up.
        co_await connection->flush();
    }
    if (connection->failure) {
        co_return std::unexpected(*connection->failure);
    }
    co_return errors::Result<void, Http2Error>{};
}

// Sets up the session and sends the client's opening frames without waiting for the server's. A
// peer that does not speak HTTP/2 therefore shows up later, as an error in Http2Driver::run.
boost::asio::awaitable<errors::Result<std::pair<Http2Handle, Http2Driver>, Http2Error>> http2_handshake(
    boost::asio::ip::tcp::socket socket, std::size_t max_body) {
    auto connection = std::make_shared<Http2Connection>(std::move(socket), max_body);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    const int made = nghttp2_session_client_new(&connection->session, callbacks, connection.get());
    // The session has its own copy of the callbacks, so the set is freed whether or not the
    // session was made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
        co_return std::unexpected(Http2Error(fmt::format("cannot make an http2 session: {}", nghttp2_strerror(made))));
    }
    // HTTP/2 requires a SETTINGS frame at the start of a connection; an empty one keeps the
    // protocol's defaults.
    nghttp2_submit_settings(connection->session, NGHTTP2_FLAG_NONE, nullptr, 0);
    co_await connection->flush();
    if (connection->ended) {
        co_return std::unexpected(connection->failure.value_or(Http2Error("connection closed")));
    }
    Http2Handle handle;
    handle.connection_ = connection;
    handle.closer_ = std::make_shared<Http2Handle::Closer>(connection);
    Http2Driver driver;
    driver.connection_ = connection;
    co_return std::pair(std::move(handle), std::move(driver));
}

}  // namespace kolda::rest
