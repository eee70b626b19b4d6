// Encoding and decoding the collector protocol's message bodies.
#include "ipc_spsc/messages.hpp"

#include <cstring>

#include <fmt/format.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"

namespace ipc_spsc {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out.append(text);
}

// Reads the body front to back; every read fails once the body has ended.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    errors::Result<std::uint64_t, DecodeError> u64() { return integer(8); }
    errors::Result<std::uint64_t, DecodeError> u32() { return integer(4); }

    errors::Result<std::string, DecodeError> text() {
        auto size = u64();
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        if (*size > rest_.size()) {
            return std::unexpected(DecodeError("unexpected end of the message in a string"));
        }
        std::string bytes(rest_.substr(0, static_cast<std::size_t>(*size)));
        rest_.remove_prefix(static_cast<std::size_t>(*size));
        if (errors::first_invalid_utf8(bytes)) {
            return std::unexpected(DecodeError("invalid UTF-8 in a string"));
        }
        return bytes;
    }

private:
    errors::Result<std::uint64_t, DecodeError> integer(std::size_t width) {
        if (rest_.size() < width) {
            return std::unexpected(DecodeError("unexpected end of the message"));
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
        }
        rest_.remove_prefix(width);
        return value;
    }

    std::string_view rest_;
};

errors::Result<Reply, DecodeError> decode_queue_created(Reader& reader) {
    auto name = reader.text();
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    auto length = reader.u64();
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    if (*length == 0) {
        return std::unexpected(DecodeError("queue length is 0"));
    }
    auto batch_size = reader.u64();
    if (!batch_size) {
        return std::unexpected(std::move(batch_size.error()));
    }
    if (*batch_size == 0) {
        return std::unexpected(DecodeError("batch size is 0"));
    }
    return QueueCreated{std::move(*name), *length, *batch_size};
}

}  // namespace

std::string encode_body(const Hello& hello) {
    std::string out;
    put_u64(out, hello.version);
    return out;
}

std::string encode_body(const Meta& meta) {
    std::string out;
    put_text(out, meta.name);
    put_u64(out, meta.id);
    return out;
}

std::string encode_body(const Reply& reply) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(reply.index()));
    std::visit(errors::Overloaded{
                   [&](const WrongVersion& r) { put_u64(out, r.supported_version); },
                   [&](const QueueCreated& r) {
                       put_text(out, r.name);
                       put_u64(out, r.length);
                       put_u64(out, r.batch_size);
                   },
               },
               reply);
    return out;
}

errors::Result<Reply, DecodeError> decode_reply(std::string_view body) {
    Reader reader(body);
    auto index = reader.u32();
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    switch (*index) {
        case 0: {
            auto version = reader.u64();
            if (!version) {
                return std::unexpected(std::move(version.error()));
            }
            return WrongVersion{*version};
        }
        case 1: return decode_queue_created(reader);
        default: return std::unexpected(DecodeError(fmt::format("invalid variant index {}, expected 0 or 1", *index)));
    }
}

std::string frame(std::string_view body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    out.append(body);
    return out;
}

std::string debug_text(const Hello& hello) { return fmt::format("Hello {{ version: {} }}", hello.version); }

std::string debug_text(const Meta& meta) {
    return fmt::format("Meta {{ name: {}, id: MetricId({}) }}", errors::quoted(meta.name), meta.id);
}

std::string debug_text(const Reply& reply) {
    return std::visit(errors::Overloaded{
                          [](const WrongVersion& r) {
                              return fmt::format("WrongVersion {{ supported_version: {} }}", r.supported_version);
                          },
                          [](const QueueCreated& r) {
                              return fmt::format("QueueCreated {{ name: {}, length: {}, batch_size: {} }}",
                                                 errors::quoted(r.name), r.length, r.batch_size);
                          },
                      },
                      reply);
}

}  // namespace ipc_spsc
