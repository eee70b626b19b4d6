#pragma once
// An in-memory duplex stream for asio code: an AsyncReadStream and
// AsyncWriteStream that works with boost::asio::async_read/async_write and
// any completion token (use_awaitable, ...), and under boost::asio::ssl::stream.
//
// A scripted stream delivers its reads from a script, each chunk in exactly
// the size given (a read never spans two chunks: short reads), then ends
// (eof) or waits for more; it captures everything written, optionally
// accepting at most N bytes per write (short writes) or failing writes after
// a number of bytes. A pair of streams is connected: what one end writes the
// other reads, in the pieces it was written.
//
// Completions are never run inside the initiating call. A waiting read keeps
// its executor's work count, like a socket's, and can be cancelled through its
// handler's cancellation slot.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace testkit {

class ReadScript {
public:
    // One read delivers at most these bytes; a smaller buffer leaves the rest
    // for the next read. Empty chunks are ignored.
    ReadScript& chunk(std::string_view data);
    // `data` cut into reads of `size` bytes (the last one shorter).
    ReadScript& chunks(std::string_view data, std::size_t size);
    // The read at this point fails with `code`; later steps follow.
    ReadScript& error(boost::system::error_code code);
    // When the steps run out, reads wait for MemoryStream::push_read instead
    // of reporting the end of the stream.
    ReadScript& stay_open();

private:
    friend class MemoryStream;
    struct Step {
        std::string data;
        boost::system::error_code error;
    };
    std::vector<Step> steps_;
    bool stay_open_ = false;
};

namespace detail {
struct MemoryCore;
}

class MemoryStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = MemoryStream;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // A scripted stream: reads come from `script`, writes are captured.
    explicit MemoryStream(const executor_type& executor, ReadScript script = {});

    // Two connected ends: what one writes the other reads.
    static std::pair<MemoryStream, MemoryStream> make_pair(const executor_type& executor);

    MemoryStream(MemoryStream&& other) noexcept;
    MemoryStream& operator=(MemoryStream&& other) noexcept;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    // Closes this end.
    ~MemoryStream();

    executor_type get_executor() const noexcept { return executor_; }
    MemoryStream& lowest_layer() noexcept { return *this; }
    const MemoryStream& lowest_layer() const noexcept { return *this; }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::mutable_buffer> targets) {
                start_read(std::move(targets), Handler(std::move(handler)));
            },
            token,
            std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                     boost::asio::buffer_sequence_end(buffers)));
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, std::vector<boost::asio::const_buffer> sources) {
                start_write(std::move(sources), Handler(std::move(handler)));
            },
            token,
            std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                   boost::asio::buffer_sequence_end(buffers)));
    }

    // Further reads for this end, after what is queued.
    void push_read(std::string_view data);
    void push_read_error(boost::system::error_code code);
    // Reads report the end of the stream once the queued ones are delivered.
    void end_reads();

    // Each write accepts at most `bytes` (0: writes accept nothing and report 0).
    void limit_write_size(std::size_t bytes);
    // Writes accept `total_bytes` in all, then fail with `code`.
    void fail_writes_after(std::size_t total_bytes,
                           boost::system::error_code code = make_error_code(boost::asio::error::broken_pipe));

    // Everything this end accepted for writing so far.
    std::string written() const;
    // The same, and forgets it (the write failure count is not reset).
    std::string take_written();

    // Ends the peer's reads (after what it has queued).
    void shutdown_send();
    // Closes this end: a waiting read fails with operation_aborted, later
    // calls with bad_descriptor; the peer's reads end and its writes fail
    // with broken_pipe.
    void close();
    bool is_open() const;

private:
    MemoryStream(const executor_type& executor, std::shared_ptr<detail::MemoryCore> core, int side);

    void start_read(std::vector<boost::asio::mutable_buffer> targets, Handler handler);
    void start_write(std::vector<boost::asio::const_buffer> sources, Handler handler);

    executor_type executor_;
    std::shared_ptr<detail::MemoryCore> core_;
    int side_ = 0;
};

}  // namespace testkit
