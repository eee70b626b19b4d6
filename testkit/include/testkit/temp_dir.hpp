#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.

#include <filesystem>
#include <string_view>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace testkit {

class TempDir {
public:
    // Makes <tmp>/<prefix>.XXXXXX (mode 0700).
    static errors::Result<TempDir, errors::IoError> create(std::string_view prefix = "tyrn-test");

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace testkit
