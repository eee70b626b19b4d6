// Loopback ports for programs under test, outside the ephemeral range and claimed per process.
#include "testkit/ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace testkit {

namespace {

// Below are the ports the test kit's server scripts take.
constexpr std::uint16_t lowest_port = 15000;

// The first port of the system's ephemeral range (32768 when it cannot be read).
std::uint16_t ephemeral_start() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > lowest_port + 1000 && first <= 65535) {
        return static_cast<std::uint16_t>(first);
    }
    return 32768;
}

// Holds the port's lock file open (and so locked) until the process ends.
bool claim(std::uint16_t port) {
    static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tyrn-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::string path = (dir / std::to_string(port)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open on purpose
}

bool bindable(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code code;
    probe.open(boost::asio::ip::tcp::v4(), code);
    if (!code) probe.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, code);
    return !code;
}

}  // namespace

std::uint16_t free_loopback_port() {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const std::lock_guard lock(mutex);
    std::uniform_int_distribution<unsigned> pick(lowest_port, ephemeral_start() - 1U);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (claim(port) && bindable(port)) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port below the ephemeral range");
}

bool loopback_accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace testkit
