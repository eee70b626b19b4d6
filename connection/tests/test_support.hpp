#pragma once
// Running coroutines to completion on a test's own io_context, temporary
// directories, and certificates made with the openssl command.

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/address.hpp"

namespace connection {

// Addresses in test failures show as text.
inline void PrintTo(const ConnectionAddress& address, std::ostream* out) { *out << address.debug_string(); }

}  // namespace connection

namespace connection_test {

// Runs the io_context until every spawned coroutine is done, then gives the
// result of `task`; an exception escaping a coroutine fails the test.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    std::exception_ptr failure;
    // Through a void coroutine: co_spawn wants results it can default-construct.
    boost::asio::co_spawn(
        io,
        [&result, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                result.emplace(co_await std::move(task));
            }
        },
        [&failure](std::exception_ptr error) { failure = error; });
    io.restart();
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "connection-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void run_command(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// A self-signed certificate for CN localhost (SAN DNS:localhost, IP:127.0.0.1,
// IP:::1) with its key, and the digest that channel binding must give for it.
struct Certificate {
    std::string cert_path;
    std::string key_path;
    // Digest of the DER form by `digest` ("sha256", "sha384"), or empty.
    std::vector<std::uint8_t> end_point_digest;
};

// `key_options`: the -newkey and -pkeyopt part; `signature_digest`: "-sha256"
// and such, or empty for keys that choose their own (Ed25519);
// `binding_digest`: what channel binding must hash with, or empty for none.
inline Certificate make_certificate(const TempDir& dir, const std::string& name, const std::string& key_options,
                                    const std::string& signature_digest, const std::string& binding_digest) {
    Certificate certificate{dir.file(name + ".crt"), dir.file(name + ".key"), {}};
    run_command(fmt::format(
        "openssl req -x509 {} {} -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout {} -out {}",
        key_options, signature_digest, certificate.key_path, certificate.cert_path));
    if (!binding_digest.empty()) {
        const std::string digest_path = dir.file(name + ".digest");
        run_command(fmt::format("openssl x509 -in {} -outform DER | openssl dgst -{} -binary -out {}",
                                certificate.cert_path, binding_digest, digest_path));
        certificate.end_point_digest = read_file(digest_path);
    }
    return certificate;
}

}  // namespace connection_test
