#pragma once
// A table of settings cases for a record read from YAML: each row is the YAML
// and either how the read record differs from the defaults or the message it
// is refused with (without its position).
//
//   using Rows = testkit::SettingsTable<Config>;
//   constexpr auto accepted = Rows::accepted;
//   constexpr auto refused = Rows::refused;
//   class UdpSettings : public Rows {};
//   TEST_P(UdpSettings, ReadToTheirValueOrMessage) { check(read_udp_config); }
//   INSTANTIATE_TEST_SUITE_P(Table, UdpSettings, ::testing::Values(
//       accepted("socket: {interface: eth1}", [](Config& c) { c.socket.interface = "eth1"; }),
//       refused("~", "invalid type: unit value, expected struct Config")));
//
// Header only, in the `testkit-settings` library: it reads with config-reader.

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "config_reader/parse.hpp"

namespace testkit {

template <typename Record>
struct SettingsCase {
    std::string yaml;
    // The defaults changed so; unset when the record is refused.
    std::function<void(Record&)> change;
    std::string message;
    friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.yaml; }
};

template <typename Record>
struct AcceptedSettings {
    SettingsCase<Record> operator()(
        std::string yaml, std::function<void(Record&)> change = [](Record&) {}) const {
        return SettingsCase<Record>{std::move(yaml), std::move(change), ""};
    }
};

template <typename Record>
struct RefusedSettings {
    SettingsCase<Record> operator()(std::string yaml, std::string message) const {
        return SettingsCase<Record>{std::move(yaml), nullptr, std::move(message)};
    }
};

// The record `read` makes of `yaml`'s document, or the reader's message
// without its position.
template <typename Record, typename Read>
std::variant<Record, std::string> read_settings(const std::string& yaml, Read&& read) {
    auto document = config_reader::parse_document(yaml);
    if (!document) {
        return document.error().text();
    }
    auto record = read(*document);
    if (!record) {
        return record.error().text();
    }
    return std::move(*record);
}

template <typename Record>
class SettingsTable : public ::testing::TestWithParam<SettingsCase<Record>> {
public:
    static constexpr AcceptedSettings<Record> accepted{};
    static constexpr RefusedSettings<Record> refused{};

protected:
    // Reads the row's YAML with `read`; a refused row must fail with its
    // message, an accepted one give a record that `expect_same` finds equal
    // to the defaults, prepared by `prepare`, changed by the row.
    template <typename Read>
    void check(
        Read&& read,
        std::function<void(const Record& got, const Record& expected)> expect_same =
            [](const Record& got, const Record& expected) { EXPECT_EQ(got, expected); },
        std::function<void(Record&)> prepare = [](Record&) {}) {
        const SettingsCase<Record>& c = this->GetParam();
        const auto result = read_settings<Record>(c.yaml, std::forward<Read>(read));
        if (!c.change) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
            EXPECT_EQ(std::get<std::string>(result), c.message);
            return;
        }
        ASSERT_TRUE(std::holds_alternative<Record>(result)) << std::get<std::string>(result);
        Record expected;
        prepare(expected);
        c.change(expected);
        expect_same(std::get<Record>(result), expected);
    }
};

}  // namespace testkit
