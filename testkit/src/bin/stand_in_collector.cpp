// The stand-in metrics collector: the collector's side of the metrics
// channel, for tests and for looking at a running tyrn.
//
//   stand-in-collector --listen @tyrn-metrics --print
//
// It listens on a Unix socket (a path, or "@name" in the abstract namespace),
// answers each Hello (by default with QueueCreated for a ring of its own, or
// with a failure chosen by --reply), reads the ring and the Meta messages and
// prints what it receives: with --print each metric's name and running value,
// with --summary only a count of what it read when it ends, otherwise one
// record line per event for tests:
//   listening <address> | connection <n> | hello <n> <version> |
//   queue <n> <name> <length> <batch> | meta <n> <id> <name> |
//   sample <n> <id> <kind> <value> | overflow <n> | closed <n>
// SIGTERM or SIGINT ends it; it removes its rings and its socket file.
// It is written from the protocol alone and shares no code with tyrn's side.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace {

// Runs a single-threaded loop: a pass polls the sockets, cuts the received bytes into frames,
// drains the shared-memory rings and closes the connections marked finished. A connection's first
// frame goes to hello, which normally creates a ring and answers with its name; later frames go to
// meta, which names metrics. Samples don't travel over the socket: drain takes them from the ring
// and hands them to record, which updates the totals kept by metric id. A Connection owns its
// Ring, so erasing the connection unmaps and unlinks the ring.
enum class ReplyMode {
    Queue,
    WrongVersion,
    ZeroLength,
    BadVariant,
    ZeroQueueLength,
    Silent,
    CloseMidReply,
    HugeLength,
    SmallQueue
};

// When print and summary are both set, summary wins for samples: record returns before it reaches
// show, while meta still prints its registrations.
struct Options {
    std::string listen;
    ReplyMode reply = ReplyMode::Queue;
    std::uint64_t length = 65536;
    std::uint64_t batch = 1;
    std::uint64_t supported_version = 3;
    bool stop_reading = false;
    bool print = false;
    bool summary = false;
};

// A signal handler may portably write little more than a volatile sig_atomic_t, so the handler
// just sets this flag and the loop in run does the clean-up.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

// Integers inside a body are little-endian, unlike the big-endian length that framed puts in
// front: 1 becomes 01 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
// be sign-extended and set all the bits above it.
std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
}
// The prefix counts the body alone, not its own four bytes: a 60-byte body starts with 00 00 00
// 3c. Passing `length` announces that size whatever the body holds, which is how the huge-length
// reply promises bytes that don't follow.
std::string framed(const std::string& body, std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t size = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    return out + body;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The sockets are non-blocking, so a full send buffer is waited out here in steps of 100
        // ms. The other connections are not served meanwhile.
        if (n < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
            continue;
        }
        // Any other failure drops the rest of the bytes, and the caller is not told.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// One shared-memory ring, created, sized and removed by the collector.
struct Ring {
    // Non-empty means that the shared-memory object exists and is this ring's to unlink.
    std::string name;
    std::uint64_t length = 0;
    // Stays null when the object is too small for its slots; drain skips such a ring.
    unsigned char* base = nullptr;
    std::uint64_t size = 0;
    bool overflow_seen = false;

    ~Ring() {
        if (base != nullptr) ::munmap(base, size);
        if (!name.empty()) ::shm_unlink(name.c_str());
    }
    // The producer maps the same words in another process, so they are accessed atomically.
    // `offset` must be a multiple of 8 to meet atomic_ref's alignment, and the ring must be
    // mapped.
    std::atomic_ref<std::uint64_t> word(std::uint64_t offset) {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(base + offset));
    }
};

// Returns null when a system call fails. `object_size` is separate from `length` so that a ring
// can be made smaller than its announced slots need. The new object is zero-filled, so both
// indices start at 0 and the overflow byte is clear.
std::unique_ptr<Ring> create_ring(std::uint64_t length, std::uint64_t object_size) {
    static unsigned counter = 0;
    auto ring = std::make_unique<Ring>();
    // Of a fixed length, so that a QueueCreated body always has 60 bytes.
    ring->name = fmt::format("/tyrn-stand-in-{:010}-{:06}", ::getpid(), counter++ % 1000000);
    ring->length = length;
    const int fd = ::shm_open(ring->name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        // With O_EXCL the failure may mean that the name belongs to someone else's object;
        // clearing it keeps ~Ring from unlinking that one. The later failures keep the name, so
        // that the object just created is removed.
        ring->name.clear();
        return nullptr;
    }
    if (::ftruncate(fd, static_cast<off_t>(object_size)) != 0) {
        ::close(fd);
        return nullptr;
    }
    // A 64-byte header comes first, then 24 bytes per slot: 4 slots need 160 bytes. A smaller
    // object is left unmapped, because reading its last slot would run past the end.
    if (object_size >= 64 + 24 * length) {
        void* mapped = ::mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            ::close(fd);
            return nullptr;
        }
        ring->base = static_cast<unsigned char*>(mapped);
        ring->size = object_size;
    }
    ::close(fd);
    return ring;
}

// Entries are shared by all connections, since the map is keyed by the metric id alone.
struct Metric {
    std::string name;
    std::uint64_t value = 0;      // Set: the last value; Add: the sum
    std::uint64_t durations = 0;  // Duration: how many, and their sum
    std::uint64_t duration_sum = 0;
};

class Collector {
public:
    explicit Collector(Options options) : options_(std::move(options)) {}

    int run() {
        if (!listen()) return 1;
        line(fmt::format("listening {}", options_.listen));
        if (options_.summary) {
            std::printf("listening %s\n", options_.listen.c_str());
            std::fflush(stdout);
        }
        // The flag is checked once per pass; with nothing to do, a pass lasts about the 1 ms that
        // poll_sockets waits.
        while (!stop_requested) {
            poll_sockets();
            for (auto& [number, connection] : connections_) drain(number, connection);
            // Runs after the loops over connections_, because it erases entries.
            close_finished();
        }
        // At the end even a collector that stopped reading shows what it got.
        for (auto& [number, connection] : connections_) {
            drain(number, connection, true);
            ::close(connection.fd);
            line(fmt::format("closed {}", number));
        }
        connections_.clear();
        ::close(listener_);
        if (options_.summary) {
            std::printf("%llu samples from %u connections, %u of them overflowed\n",
                        static_cast<unsigned long long>(samples_read_), connection_count_, overflows_);
        }
        // An abstract address leaves no file behind; a path does, and binding to it again would
        // fail while the file is there.
        if (!options_.listen.starts_with('@')) ::unlink(options_.listen.c_str());
        return 0;
    }

private:
    struct Connection {
        int fd = -1;
        // Bytes received but not yet cut into whole frames.
        std::string input;
        bool greeted = false;
        // Just a mark: the descriptor is closed and the entry erased later, in close_finished, so
        // that code still holding a reference to this connection can go on.
        bool finished = false;
        bool hung_up = false;  // the collector itself ended the connection
        std::unique_ptr<Ring> ring;
    };

    bool listen() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = options_.listen;
        // On Linux a leading zero byte puts the name in the abstract namespace.
        if (path.starts_with('@')) path[0] = '\0';
        if (path.empty() || path.size() > sizeof address.sun_path) {
            std::fprintf(stderr, "stand-in-collector: bad address %s\n", options_.listen.c_str());
            return false;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        // The length covers exactly the bytes of the name. In the abstract namespace trailing
        // zeros would count as part of it, so passing the whole structure's size would bind a
        // different name.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0) {
            std::fprintf(stderr, "stand-in-collector: cannot listen on %s: %s\n", options_.listen.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }

    // Record lines are flushed one by one, so that a reader of a file or pipe sees an event when
    // it happens and not when the buffer fills.
    void line(const std::string& text) {
        if (!options_.print && !options_.summary) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    // The mean is an integer division: durations of 100 and 201 give 301 / 2 = 150. The divisor
    // falls back to 1 when none has been counted.
    void show(const Metric& metric, std::uint64_t kind) {
        if (!options_.print) return;
        if (kind == 4) {
            std::printf(
                "%s: %llu durations, mean %llu ns\n", metric.name.c_str(),
                static_cast<unsigned long long>(metric.durations),
                static_cast<unsigned long long>(metric.duration_sum / (metric.durations ? metric.durations : 1)));
        } else {
            std::printf("%s = %llu\n", metric.name.c_str(), static_cast<unsigned long long>(metric.value));
        }
        std::fflush(stdout);
    }

    void poll_sockets() {
        std::vector<pollfd> entries{{listener_, POLLIN, 0}};
        // Runs parallel to `entries`; the 0 stands beside the listener, as connection numbers
        // start at 1.
        std::vector<unsigned> numbers{0};
        for (auto& [number, connection] : connections_) {
            // A connection that hasn't greeted is still read, otherwise the handshake could not
            // take place.
            if (options_.stop_reading && connection.greeted) continue;
            entries.push_back({connection.fd, POLLIN, 0});
            numbers.push_back(number);
        }
        // A write to a ring wakes no poll, so the wait is kept to 1 ms for run to look at the
        // rings again soon.
        if (::poll(entries.data(), entries.size(), 1) <= 0) return;
        if (entries[0].revents & POLLIN) accept_all();
        for (std::size_t i = 1; i < entries.size(); ++i) {
            // Any event leads to recv, including a hang-up or an error, since recv is what tells
            // how the stream ended. The lookup finds an existing entry: accept_all just adds
            // connections and nothing is erased during this pass.
            if (entries[i].revents != 0) receive(numbers[i], connections_[numbers[i]]);
        }
    }

    // Takes connections until accept4 fails, normally because the non-blocking listener has no
    // more waiting.
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const unsigned number = ++connection_count_;
            connections_[number].fd = fd;
            line(fmt::format("connection {}", number));
        }
    }

    // Reads until the socket is empty or ended, then handles the complete frames. A partial frame
    // stays in `input` for the next call.
    void receive(unsigned number, Connection& connection) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                connection.input.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // EAGAIN means that nothing more is there for now and EINTR that the call is to be
            // repeated; the end of the stream or any other error finishes the connection.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) connection.finished = true;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // Frames that arrived with the end of the stream still count.
        while (!connection.hung_up && connection.input.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(connection.input.data());
            const std::uint32_t size = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                       (std::uint32_t{p[2]} << 8) | p[3];
            // A frame announcing 19 bytes needs 23 in the buffer; with 22 it waits for more.
            if (connection.input.size() < 4 + std::size_t{size}) break;
            const std::string body = connection.input.substr(4, size);
            connection.input.erase(0, 4 + std::size_t{size});
            // hello sets `greeted`, so when both arrive in one read, the second frame already goes
            // to meta.
            connection.greeted ? meta(number, body) : hello(number, connection, body);
        }
    }

    void hello(unsigned number, Connection& connection, const std::string& body) {
        connection.greeted = true;
        // A body too short to hold a version is recorded as version 0 and still answered.
        line(fmt::format("hello {} {}", number, body.size() >= 8 ? get_u64(body.data()) : 0));
        std::string reply;
        switch (options_.reply) {
            case ReplyMode::Silent: return;
            case ReplyMode::WrongVersion:
                put_u32(reply, 0);
                put_u64(reply, options_.supported_version);
                send_all(connection.fd, framed(reply));
                return;
            case ReplyMode::ZeroLength: send_all(connection.fd, framed("")); return;
            // Announces 2147483647 bytes and sends none of them.
            case ReplyMode::HugeLength: send_all(connection.fd, framed("", 0x7fffffffU)); return;
            // The replies built here otherwise start with 0 for a version refusal or 1 for a
            // created queue; 2 is neither.
            case ReplyMode::BadVariant:
                put_u32(reply, 2);
                put_u64(reply, 0);
                send_all(connection.fd, framed(reply));
                return;
            default: break;
        }
        const std::uint64_t needed = 64 + 24 * options_.length;
        // The small-queue reply makes the object one slot short of what it announces: for 4 slots,
        // 136 bytes instead of 160.
        connection.ring = create_ring(options_.length, options_.reply == ReplyMode::SmallQueue ? needed - 24 : needed);
        const std::string name = connection.ring ? connection.ring->name : "/tyrn-stand-in-not-created-000";
        // Field order is the tag, the name's length, the name, the slot count and the batch size.
        // With a 32-byte ring name that makes 4 + 8 + 32 + 8 + 8 = 60 bytes.
        put_u32(reply, 1);
        put_u64(reply, name.size());
        reply += name;
        // Just the announced count becomes 0. The ring keeps its real length, which drain uses as
        // a divisor.
        put_u64(reply, options_.reply == ReplyMode::ZeroQueueLength ? 0 : options_.length);
        put_u64(reply, options_.batch);
        if (options_.reply == ReplyMode::CloseMidReply) {
            const std::string whole = framed(reply);
            // With the prefix the reply has 64 bytes, of which the first 32 go out. The connection
            // is then closed at the end of the same pass of the main loop.
            send_all(connection.fd, whole.substr(0, whole.size() / 2));
            connection.finished = true;
            connection.hung_up = true;
            return;
        }
        // Printed before the reply is sent, so this line precedes whatever the producer does in
        // answer to it.
        line(fmt::format("queue {} {} {} {}", number, name, options_.length, options_.batch));
        send_all(connection.fd, framed(reply));
    }

    // The body is the name's length, the name and the id: a 3-byte name makes 19 bytes, with the
    // id at offset 11. A malformed body is ignored.
    void meta(unsigned number, const std::string& body) {
        if (body.size() < 16) return;
        const std::uint64_t size = get_u64(body.data());
        // Comparing against the space left, rather than adding to `size`, avoids an overflow when
        // the length received is huge.
        if (size > body.size() - 16) return;
        const std::string name = body.substr(8, size);
        const std::uint64_t id = get_u64(body.data() + 8 + size);
        // Replaces the "#id" name that record gives a metric whose samples came first; its totals
        // are kept.
        metrics_[id].name = name;
        line(fmt::format("meta {} {} {}", number, id, name));
        if (options_.print) {
            std::printf("registered %s (%llu)\n", name.c_str(), static_cast<unsigned long long>(id));
            std::fflush(stdout);
        }
    }

    // `at_end` lifts the stop-reading rule for the last look at the ring. Word 0 is the read
    // index, word 8 the write index and byte 16 the overflow flag.
    void drain(unsigned number, Connection& connection, bool at_end = false) {
        Ring* ring = connection.ring.get();
        if (ring == nullptr || ring->base == nullptr || (options_.stop_reading && !at_end)) return;
        std::uint64_t read = ring->word(0).load(std::memory_order_relaxed);
        // Acquire keeps the slot reads below from moving ahead of this load. It must also come
        // before the call to receive: samples published later wait for the next drain, after their
        // Meta has been read.
        const std::uint64_t written = ring->word(8).load(std::memory_order_acquire);
        // A producer sends a name's Meta before it writes the name's first
        // sample: whatever reached the socket before the samples seen now is
        // taken in first, so the record keeps that order.
        if (!options_.stop_reading && !connection.finished) receive(number, connection);
        // Equal indices mean an empty ring. With 4 slots, read 3 and written 1, slots 3 and 0 are
        // taken and read ends at 1. The bound on `read` keeps a bad index in shared memory from
        // addressing past the slots.
        while (read != written && read < ring->length) {
            const unsigned char* slot = ring->base + 64 + 24 * read;
            const std::uint64_t id = get_u64(reinterpret_cast<const char*>(slot));
            const std::uint64_t kind = get_u64(reinterpret_cast<const char*>(slot + 8));
            const std::uint64_t value = get_u64(reinterpret_cast<const char*>(slot + 16));
            record(number, id, kind, value);
            read = (read + 1) % ring->length;
        }
        // Release makes sure the slots have been read before the new index tells the producer that
        // they are free.
        ring->word(0).store(read, std::memory_order_release);
        // The flag is not cleared here, so `overflow_seen` limits the report to one per ring.
        if (!ring->overflow_seen && ring->base[16] != 0) {
            ring->overflow_seen = true;
            ++overflows_;
            line(fmt::format("overflow {}", number));
        }
    }

    void record(unsigned number, std::uint64_t id, std::uint64_t kind, std::uint64_t value) {
        ++samples_read_;
        // A summary needs just the count, so the formatting and the map lookup are skipped for
        // speed.
        if (options_.summary) return;
        line(fmt::format("sample {} {} {} {}", number, id, kind, value));
        Metric& metric = metrics_[id];
        if (metric.name.empty()) metric.name = fmt::format("#{}", id);
        // Add 2, Add 3, Set 10, Add 1 gives 2, 5, 10, 11. An unknown kind still gets its record
        // line but changes no total.
        switch (kind) {
            case 0: metric.value += value; break;
            case 1: metric.value = value; break;
            case 4:
                metric.durations += 1;
                metric.duration_sum += value;
                break;
            default: break;
        }
        show(metric, kind);
    }

    void close_finished() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!it->second.finished) {
                ++it;
                continue;
            }
            // The ring outlives the producer because the collector holds its own mapping; erasing
            // the entry below removes it, so this is the last chance to read it.
            drain(it->first, it->second);  // what the producer published before it closed
            ::close(it->second.fd);
            line(fmt::format("closed {}", it->first));
            it = connections_.erase(it);
        }
    }

    Options options_;
    int listener_ = -1;
    unsigned connection_count_ = 0;
    unsigned overflows_ = 0;
    std::uint64_t samples_read_ = 0;
    std::map<unsigned, Connection> connections_;
    std::map<std::uint64_t, Metric> metrics_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Stand-in metrics collector: answers tyrn's metrics producer and shows what it sends"};
    app.add_option("--listen", options.listen, "Unix socket path, or @name in the abstract namespace")->required();
    const std::map<std::string, ReplyMode> replies{{"queue", ReplyMode::Queue},
                                                   {"wrong-version", ReplyMode::WrongVersion},
                                                   {"zero-length", ReplyMode::ZeroLength},
                                                   {"bad-variant", ReplyMode::BadVariant},
                                                   {"zero-queue-length", ReplyMode::ZeroQueueLength},
                                                   {"silent", ReplyMode::Silent},
                                                   {"close-mid-reply", ReplyMode::CloseMidReply},
                                                   {"huge-length", ReplyMode::HugeLength},
                                                   {"small-queue", ReplyMode::SmallQueue}};
    app.add_option("--reply", options.reply, "How to answer Hello")
        ->transform(CLI::CheckedTransformer(replies, CLI::ignore_case));
    // At least one slot keeps the modulo in drain defined; the upper bound of 1048576 slots limits
    // a ring to about 24 MiB.
    app.add_option("--length", options.length, "Slots of each ring")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 20));
    app.add_option("--batch", options.batch, "Publication batch size announced")->check(CLI::PositiveNumber);
    app.add_option("--supported-version", options.supported_version, "Version that --reply wrong-version names");
    app.add_flag("--stop-reading", options.stop_reading, "After the handshake, read neither the socket nor the ring");
    app.add_flag("--print", options.print, "Show each metric's name and running value instead of record lines");
    app.add_flag("--summary", options.summary, "Print only how many samples it read, when it ends (for benchmarks)");
    CLI11_PARSE(app, argc, argv);

    // Zero-initialised, so SA_RESTART is off. SIGPIPE is ignored, so a closed reader of the output
    // doesn't end the program before it removes its rings.
    struct sigaction action {};
    action.sa_handler = request_stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return Collector(std::move(options)).run();
}
