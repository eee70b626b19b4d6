// Encoding and decoding the collector protocol's message bodies.
#include "ipc_spsc/messages.hpp"

#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "errors/text.hpp"
#include "errors/variant_error.hpp"
#include "fixed_wire/reader.hpp"
#include "fixed_wire/writer.hpp"

namespace ipc_spsc {

namespace {

// Writes a body in the fixed-width encoding.
class Body {
public:
    Body() = default;
    // Copying is off because out_ is built over this object's bytes_; a copied writer would not be
    // tied to the copy's own buffer.
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    void u32(std::uint32_t value) { (void)out_.u32(value); }
    void u64(std::uint64_t value) { (void)out_.u64(value); }
    void text(std::string_view text) { (void)out_.text(text); }
    std::string bytes() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    // Must stay above out_: members are initialised in declaration order, and the writer is built
    // from this vector.
    std::vector<std::uint8_t> bytes_;
    fixed_wire::Writer out_{bytes_};
};

const char* const message_end = "unexpected end of the message";

// Reads the body front to back; every read fails once the body has ended.
class Reader {
public:
    // Only a view of the body is kept, so the body must outlive the reader. The cast lets the
    // characters be read as unsigned bytes.
    explicit Reader(std::string_view body)
        : in_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())) {}

    errors::Result<std::uint64_t, DecodeError> u64() { return integer(in_.u64()); }
    // Widened to 64 bits so both integer reads share one result type and one error path.
    errors::Result<std::uint64_t, DecodeError> u32() { return integer(in_.u32()); }

    errors::Result<std::string, DecodeError> text() {
        // A cut length ends the message; a cut text ends it in a string.
        if (in_.remaining() < sizeof(std::uint64_t)) {
            return std::unexpected(DecodeError(message_end));
        }
        auto text = in_.text();
        if (!text) {
            return std::unexpected(DecodeError(text.error().kind == fixed_wire::Fault::Kind::InvalidUtf8
                                                   ? "invalid UTF-8 in a string"
                                                   : "unexpected end of the message in a string"));
        }
        // Copied out, so the decoded name does not depend on the body's storage.
        return std::string(*text);
    }

private:
    template <typename T>
    static errors::Result<std::uint64_t, DecodeError> integer(fixed_wire::Result<T> value) {
        // A fixed-width integer has no invalid bit patterns, so a failed read is reported as the
        // end of the message.
        if (!value) {
            return std::unexpected(DecodeError(message_end));
        }
        return *value;
    }

    fixed_wire::Reader in_;
};

// Reads must follow the order in which encode_body writes the fields, as nothing in the body
// labels them. The first fault decides the error: a zero length is reported even if the batch size
// is cut off.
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
    Body out;
    // The body is 8 bytes whatever the version; version 2 is a byte of 2 and seven zero bytes.
    out.u64(hello.version);
    return out.bytes();
}

std::string encode_body(const Meta& meta) {
    Body out;
    // The text carries its own byte count, so the id after it can be found without a separator.
    out.text(meta.name);
    out.u64(meta.id);
    return out.bytes();
}

std::string encode_body(const Reply& reply) {
    Body out;
    // The wire index is the position in the Reply variant: WrongVersion is 0 and QueueCreated is
    // 1. Reordering the variant would change the protocol and break the cases in decode_reply.
    out.u32(static_cast<std::uint32_t>(reply.index()));
    std::visit(errors::Overloaded{
                   [&](const WrongVersion& r) { out.u64(r.supported_version); },
                   [&](const QueueCreated& r) {
                       out.text(r.name);
                       out.u64(r.length);
                       out.u64(r.batch_size);
                   },
               },
               reply);
    return out.bytes();
}

errors::Result<Reply, DecodeError> decode_reply(std::string_view body) {
    Reader reader(body);
    // The index is read first because it decides how the remaining bytes are understood. A body
    // shorter than 4 bytes fails here.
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
        // An unknown index stops decoding, since the layout of what follows is unknown; an index
        // of 2 is the smallest that ends here.
        default: return std::unexpected(DecodeError(fmt::format("invalid variant index {}, expected 0 or 1", *index)));
    }
}

std::string frame(std::string_view body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    // Takes the highest byte first, unlike the little-endian integers inside the body. A body of
    // 300 bytes gets the header 00 00 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    out.append(body);
    return out;
}

// Doubled braces are the format library's escape for a single literal brace.
std::string debug_text(const Hello& hello) { return fmt::format("Hello {{ version: {} }}", hello.version); }

std::string debug_text(const Meta& meta) {
    // The name goes through errors::quoted, while the id is printed as a plain number inside
    // MetricId().
    return fmt::format("Meta {{ name: {}, id: MetricId({}) }}", errors::quoted(meta.name), meta.id);
}

std::string debug_text(const Reply& reply) {
    // Prints just the held alternative's name and fields; the word Reply does not appear in the
    // result.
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
