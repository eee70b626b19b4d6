/*
 * Checks how JSON bodies become values or error texts. Each table row pairs a body with a reader,
 * which decodes it and renders the value or the error as one string, so a single parameterized
 * test can compare every row by plain text equality. Expected texts are assembled by small helpers
 * from shared sample strings, so a change to a sample reaches both the bodies and the expectations
 * built on it. The two larger answers, for a joining node and for cluster information, are decoded
 * directly and compared field by field instead.
 */
#include "kolda/rest/bodies.hpp"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kolda/state/texts.hpp"

namespace kolda::rest {
namespace {

using state::debug_text;

// A body read by one decoder: the value's debug form, or the message
// without its position.
using Reading = std::function<std::string(std::string_view)>;

// Turns either side of a decode result into one comparable string. The "error: " prefix keeps a
// failure from matching a value whose debug text happens to read the same.
template <typename T>
std::string outcome(const DecodeResult<T>& result, std::string (*show)(const T&)) {
    return result ? show(*result) : "error: " + result.error().text();
}

// Adapts a reader that takes a parsed document to one that takes raw text. A syntax error from
// parse_json is reported in the same form as a decoding error, so a row need not know which stage
// refused its body.
template <typename T, typename Read>
Reading reading(Read read, std::string (*show)(const T&)) {
    // Captures by copy, because the returned function is stored in a namespace-level constant and
    // outlives this call's parameters.
    return [read, show](std::string_view body) {
        auto document = parse_json(body);
        if (!document) {
            return "error: " + document.error().text();
        }
        return outcome<T>(read(*document), show);
    };
}

// debug_text accepts several types, so its bare name does not settle on one function pointer. Each
// wrapper below fixes a single signature that can be passed as show.
std::string show_address(const state::NodeAddress& a) { return debug_text(a); }
std::string show_log(const state::ClusterLog& l) { return debug_text(l); }
std::string show_config(const state::config::Config& c) { return debug_text(c); }
std::string show_node(const state::Node& n) { return debug_text(n); }
std::string show_map(const state::ClusterMap& m) {
    std::string text = fmt::format("leader {}:", m.leader.value);
    for (const auto& [id, address] : m.nodes) {
        text += fmt::format(" {}={}", id.value, address.ip.to_string());
    }
    return text;
}
// In the format string the outer doubled braces print as literal braces and the inner pair is the
// placeholder, so -1 and 1 come out as "{-1, 1}".
std::string show_hashes(const state::ReadonlyHashes& hashes) { return fmt::format("{{{}}}", fmt::join(hashes, ", ")); }

// This reader and the next pass the raw body straight to a json_decode function, which does its
// own parsing. The rows about text after the value use these two.
const Reading node_address = [](std::string_view body) {
    return outcome(json_decode_node_address(body), show_address);
};
const Reading readonly = [](std::string_view body) { return outcome(json_decode_readonly_hashes(body), show_hashes); };
// The remaining readers go through parse_json first. The type is named explicitly so that outcome
// and the show function agree on what is decoded.
const Reading cluster_log = reading<state::ClusterLog>(read_cluster_log, show_log);
const Reading config = reading<state::config::Config>(read_consensus_config, show_config);
const Reading node = reading<state::Node>(read_node, show_node);
const Reading cluster_map = reading<state::ClusterMap>(read_cluster_map, show_map);

// One table row. The name becomes part of the test's name, so it must be unique within its table
// and hold only characters that GoogleTest accepts there.
struct Case {
    std::string name;
    Reading read;
    std::string body;
    std::string expected;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name; otherwise it
    // would fall back to dumping the struct's bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Bodies : public ::testing::TestWithParam<Case> {};

// The one test body behind all the tables. The streamed body makes a failure show the input beside
// the two texts.
TEST_P(Bodies, ReadToTheirValueOrError) {
    const Case& c = GetParam();
    EXPECT_EQ(c.read(c.body), c.expected) << c.body;
}

// Distinct numbers make a swapped key visible: ci 10 must land in commit_index, ai 9 in
// applied_index, and mdb [5] in missing_velk rather than missing. Keep this text and info_debug in
// step.
const std::string info_json = R"({"id":3,"ci":10,"ai":9,"mi":1,"l":2,"m":[],"mdb":[5]})";
const std::string info_debug =
    "Node { id: NodeId(3), commit_index: LogIndex(10), applied_index: LogIndex(9), minimum_index: LogIndex(1), "
    "leader: NodeId(2), missing: NodeSet({}), missing_velk: NodeSet({5}) }";
// Splices more in front of the info member, so it must be empty or consist of complete members
// ending in a comma, such as "api-port":70000 followed by a comma.
std::string address_body(const std::string& more) {
    return R"({"id":3,"ip":"10.0.0.1","role":"velk",)" + more + R"("info":)" + info_json + "}";
}
// The ports are passed in their debug form, "None" or "Some(5432)", because the expected text
// needs to tell an absent port from a present one.
std::string address_debug(const std::string& role, const std::string& db, const std::string& api) {
    return "NodeAddress { id: NodeId(3), ip: 10.0.0.1, role: " + role + ", db_port: " + db + ", api_port: " + api +
           ", info: " + info_debug + " }";
}
// Computed from a default-constructed Config rather than spelled out, so rows that use it keep
// passing when a default changes.
const std::string default_config_debug = debug_text(state::config::Config{});
// The order matters: the error for an unknown field lists the keys exactly so. It is also the
// order in which the array form fills the settings.
const std::string config_keys =
    "one of `node-timeout`, `pre-voting-timeout`, `leader-voting-timeout`, `heartbeat-interval`, "
    "`replication-factor`, `quorum-replication`, `replication-retry-interval`, `autoremove-enabled`, "
    "`autoremove-minimum`, `remove-interval`, `set-leader-timeout`";

// Starts from the defaults and applies only the row's changes. Comparing with this text therefore
// also checks that settings absent from the body keep their defaults.
std::string config_debug(std::function<void(state::config::Config&)> change) {
    state::config::Config c;
    change(c);
    return debug_text(c);
}

// An absent port and a null port both read as None, while 70000 fails because a u16 ends at 65535.
// Unknown keys are an error in the address itself but skipped inside info. A role may be a string
// or a one-entry object with null. The array form takes exactly six elements, in the order id, ip,
// role, db-port, api-port, info, with null standing for a missing port. The rows that hold only a
// bad id expect the error for that value, not for the missing keys, so the value is judged as it
// is read.
INSTANTIATE_TEST_SUITE_P(
    NodeAddresses, Bodies,
    ::testing::Values(
        Case{"NoPorts", node_address, address_body(""), address_debug("VELK", "None", "None")},
        Case{"NullPorts", node_address, address_body(R"("db-port":null,"api-port":null,)"),
             address_debug("VELK", "None", "None")},
        Case{"Ports", node_address, address_body(R"("db-port":5432,"api-port":8080,)"),
             address_debug("VELK", "Some(5432)", "Some(8080)")},
        Case{"PortTooLarge", node_address, address_body(R"("api-port":70000,)"),
             "error: invalid value: integer `70000`, expected u16"},
        Case{"UnknownKey", node_address, address_body(R"("x":1,)"),
             "error: unknown field `x`, expected one of `id`, `ip`, `role`, `db-port`, `api-port`, `info`"},
        Case{
            "UnknownKeyInInfoIgnored", node_address,
            R"({"id":3,"ip":"10.0.0.1","role":"velk","info":{"x":{"y":[1]},"id":3,"ci":10,"ai":9,"mi":1,"l":2,"m":[],"mdb":[5]}})",
            address_debug("VELK", "None", "None")},
        Case{"RoleObject", node_address, R"({"id":3,"ip":"10.0.0.1","role":{"velk":null},"info":)" + info_json + "}",
             address_debug("VELK", "None", "None")},
        Case{"RoleUpperCase", node_address, R"({"id":3,"ip":"10.0.0.1","role":"VELK","info":)" + info_json + "}",
             "error: unknown variant `VELK`, expected `tyrn` or `velk`"},
        Case{"RoleNumber", node_address, R"({"id":3,"ip":"10.0.0.1","role":1,"info":)" + info_json + "}",
             "error: invalid type: integer `1`, expected variant identifier"},
        Case{"IpWithPort", node_address, R"({"id":3,"ip":"10.0.0.5:80","role":"tyrn","info":)" + info_json + "}",
             "error: invalid IP address syntax"},
        Case{"IpNumber", node_address, R"({"id":3,"ip":5,"role":"tyrn","info":)" + info_json + "}",
             "error: invalid type: integer `5`, expected IP address"},
        Case{"ArrayForm", node_address, R"([3,"10.0.0.1","velk",5432,null,[3,10,9,1,2,[],[5]]])",
             address_debug("VELK", "Some(5432)", "None")},
        Case{"ArrayTooShort", node_address, R"([3,"10.0.0.1","velk",5432,null])",
             "error: invalid length 5, expected struct NodeAddress with 6 elements"},
        Case{"ArrayTooLong", node_address, R"([3,"10.0.0.1","velk",5432,null,[3,10,9,1,2,[],[5]],1])",
             "error: invalid length 7, expected struct NodeAddress with 6 elements"},
        Case{"DuplicateKey", node_address, R"({"id":3,"id":3,"ip":"10.0.0.1","role":"velk","info":)" + info_json + "}",
             "error: duplicate field `id`"},
        Case{"Null", node_address, "null", "error: invalid type: unit value, expected struct NodeAddress"},
        Case{"TrailingValue", node_address, address_body("") + " {}", "error: trailing characters"},
        Case{"TrailingBlanks", node_address, address_body("") + " \n\t\r\n", address_debug("VELK", "None", "None")},
        Case{"NegativeId", node_address, R"({"id":-1})", "error: invalid value: integer `-1`, expected u64"},
        Case{"IdBeyond64Bits", node_address, R"({"id":18446744073709551616})",
             "error: invalid value: integer `18446744073709551616`, expected u64"},
        Case{"IdFraction", node_address, R"({"id":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
        Case{"IdExponent", node_address, R"({"id":1e3})", "error: invalid type: floating point `1000.0`, expected u64"},
        Case{"IdString", node_address, R"({"id":"1"})", "error: invalid type: string \"1\", expected u64"}),
    [](const auto& p) { return p.param.name; });

// The array form lists id, ci, ai, mi, l, m and mdb. Both lists are sets, so [6,4,6] becomes {4,
// 6} and [5,5] becomes {5}. No key has a fallback here: leaving out mdb is an error, although an
// empty list is accepted, and six elements are refused rather than filled up. Set members must be
// numbers, so "4" in quotes fails.
INSTANTIATE_TEST_SUITE_P(
    Nodes, Bodies,
    ::testing::Values(
        Case{"Object", node, info_json, info_debug},
        Case{"MissingMdb", node, R"({"id":3,"ci":10,"ai":9,"mi":1,"l":2,"m":[]})", "error: missing field `mdb`"},
        Case{"RepeatedMembersCollapse", node, R"([3,10,9,1,2,[6,4,6],[5,5]])",
             "Node { id: NodeId(3), commit_index: LogIndex(10), applied_index: LogIndex(9), "
             "minimum_index: LogIndex(1), leader: NodeId(2), missing: NodeSet({4, 6}), missing_velk: "
             "NodeSet({5}) }"},
        Case{"ArrayOfSix", node, R"([3,10,9,1,2,[]])", "error: invalid length 6, expected struct Node with 7 elements"},
        Case{"SetOfStrings", node, R"([3,10,9,1,2,["4"],[]])", "error: invalid type: string \"4\", expected u64"}),
    [](const auto& p) { return p.param.name; });

// An entry is an object with exactly one key, and that tag selects the variant; a bare string is
// refused because these variants carry data. LR, VelkDown, RN and UC take a single value, AL and
// CL an array of fixed length, and AN either an object or an array. Tags do not follow the variant
// names: AL gives AddNode, AN gives VelkReady and CL gives SetLeader. The term is a u32, so
// 4294967296, which is 2 to the power 32, is the first value refused.
INSTANTIATE_TEST_SUITE_P(
    ClusterLogs, Bodies,
    ::testing::Values(
        Case{"LeaderReady", cluster_log, R"({"LR": 3})", "LeaderReady(NodeId(3))"},
        Case{"VelkDown", cluster_log, R"({"VelkDown": 5})", "VelkDown(NodeId(5))"},
        Case{"RemoveNode", cluster_log, R"({"RN": 4})", "RemoveNode(NodeId(4))"},
        Case{"AddNode", cluster_log, R"({"AL": [5, "velk", "192.0.2.5"]})", "AddNode(NodeId(5), VELK, 192.0.2.5)"},
        Case{"AddNodeV6", cluster_log, R"({"AL": [6, "tyrn", "fd00::6"]})", "AddNode(NodeId(6), TYRN, fd00::6)"},
        Case{"AddNodeWithoutAddress", cluster_log, R"({"AL": [5, "velk"]})",
             "error: invalid length 2, expected tuple variant ClusterLog::AddNode with 3 elements"},
        Case{"AddNodeTooLong", cluster_log, R"({"AL": [5, "velk", "192.0.2.5", 1]})",
             "error: invalid length 4, expected tuple variant ClusterLog::AddNode with 3 elements"},
        Case{"AddNodeObject", cluster_log, R"({"AL": {"id": 5}})",
             "error: invalid type: map, expected tuple variant ClusterLog::AddNode"},
        Case{"SetLeader", cluster_log, R"({"CL": [4, 12]})", "SetLeader(NodeId(4), Term(12))"},
        Case{"SetLeaderTermTooLarge", cluster_log, R"({"CL": [4, 4294967296]})",
             "error: invalid value: integer `4294967296`, expected u32"},
        Case{"SetLeaderShort", cluster_log, R"({"CL": [4]})",
             "error: invalid length 1, expected tuple variant ClusterLog::SetLeader with 2 elements"},
        Case{"VelkReady", cluster_log, R"({"AN": {"id": 2, "db": 5432, "api": 8080}})",
             "VelkReady { id: NodeId(2), db_port: 5432, api_port: 8080 }"},
        Case{"VelkReadyArray", cluster_log, R"({"AN": [2, 5432, 8080]})",
             "VelkReady { id: NodeId(2), db_port: 5432, api_port: 8080 }"},
        Case{"VelkReadyUnknownKeySkipped", cluster_log, R"({"AN": {"x": [1], "id": 2, "db": 5432, "api": 8080}})",
             "VelkReady { id: NodeId(2), db_port: 5432, api_port: 8080 }"},
        Case{"VelkReadyShortArray", cluster_log, R"({"AN": [2, 5432]})",
             "error: invalid length 2, expected struct variant ClusterLog::VelkReady with 3 elements"},
        Case{"VelkReadyMissingApi", cluster_log, R"({"AN": {"id": 2, "db": 5432}})", "error: missing field `api`"},
        Case{"UpdateConfiguration", cluster_log, R"({"UC": {}})", "UpdateConfiguration(" + default_config_debug + ")"},
        Case{"BareTag", cluster_log, R"("LR")", "error: invalid type: unit variant, expected newtype variant"},
        Case{"BareTupleTag", cluster_log, R"("AL")", "error: invalid type: unit variant, expected tuple variant"},
        Case{"UnknownTag", cluster_log, R"({"XX": 1})",
             "error: unknown variant `XX`, expected one of `AL`, `AN`, `VelkDown`, `RN`, `UC`, `CL`, `LR`"},
        Case{"TwoTags", cluster_log, R"({"LR": 1, "RN": 2})",
             "error: invalid length 2, expected map containing 1 entry"},
        Case{"Number", cluster_log, "5", "error: invalid type: integer `5`, expected variant identifier"}),
    [](const auto& p) { return p.param.name; });

// Every setting may be left out, so an empty object gives the defaults and a short array fills the
// leading settings only, while a twelfth element is too many. Keys are strict in the other
// direction: an unknown, misspelled or repeated one is an error, and the underscore spelling
// counts as unknown. Durations are strings such as "500ms" or "1 min 30 sec", which is 90 seconds;
// a lone "0" needs no unit, but the bare number 10 is refused. Booleans are not taken from
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Configs, Bodies,
    ::testing::Values(
        Case{"Empty", config, "{}", default_config_debug},
        Case{"HalfSecondHeartbeat", config, R"({"heartbeat-interval": "500ms"})",
             config_debug([](auto& c) { c.heartbeat_interval = config_reader::Duration::from_millis(500); })},
        Case{"LongForm", config, R"({"node-timeout": "1 min 30 sec"})",
             config_debug([](auto& c) { c.node_timeout = config_reader::Duration::from_secs(90); })},
        Case{"ZeroAlone", config, R"({"remove-interval": "0"})",
             config_debug([](auto& c) { c.remove_interval = config_reader::Duration{}; })},
        Case{"FourDurations", config, R"(["1s", "2s", "3s", "4s"])", config_debug([](auto& c) {
                 // Four different lengths show that position alone picks the setting: the fourth
                 // element, "4s", must reach heartbeat_interval, and the seven settings after it
                 // stay at their defaults.
                 c.node_timeout = config_reader::Duration::from_secs(1);
                 c.pre_voting_timeout = config_reader::Duration::from_secs(2);
                 c.leader_voting_timeout = config_reader::Duration::from_secs(3);
                 c.heartbeat_interval = config_reader::Duration::from_secs(4);
             })},
        Case{"Counts", config, R"({"replication-factor": 2, "quorum-replication": true, "autoremove-minimum": 0})",
             config_debug([](auto& c) {
                 // Values are chosen to differ in type: a count, a flag and a zero. The zero
                 // minimum is accepted as given and is not taken to mean "use the default".
                 c.replication_factor = 2;
                 c.quorum_replication = true;
                 c.autoremove_minimum = 0;
             })},
        Case{"Twelve", config, R"(["1s","1s","1s","1s",0,false,"1s",false,5,"1s","1s",1])",
             "error: invalid length 12, expected struct Config with 11 elements"},
        Case{"DurationAsNumber", config, R"({"node-timeout": 10})",
             "error: invalid type: integer `10`, expected a duration"},
        Case{"UnparsableDuration", config, R"({"node-timeout": "soon"})",
             "error: invalid value: string \"soon\", expected a duration"},
        Case{"SnakeCaseKey", config, R"({"node_timeout": "1s"})",
             "error: unknown field `node_timeout`, expected " + config_keys},
        Case{"DuplicateKey", config, R"({"node-timeout": "1s", "node-timeout": "2s"})",
             "error: duplicate field `node-timeout`"},
        Case{"NegativeCount", config, R"({"replication-factor": -1})",
             "error: invalid value: integer `-1`, expected u64"},
        Case{"NumberAsBool", config, R"({"quorum-replication": 1})",
             "error: invalid type: integer `1`, expected a boolean"},
        Case{"String", config, R"("x")", "error: invalid type: string \"x\", expected struct Config"}),
    [](const auto& p) { return p.param.name; });

// The argument is the inside of the nodes object, with its own commas and quoted keys. The leader
// is fixed at 17 and need not be among the nodes.
std::string map_body(const std::string& keys_and_nodes) {
    return R"({"leader": 17, "nodes": {)" + keys_and_nodes + "}}";
}
// Uses the id twice, for the address and for its info, which is written in array form. Doubled
// braces are literal ones for fmt, so id 1 gives an object that starts with "id":1 and ends with
// "info":[1,0,0,0,0,[],[]].
std::string node_at(std::uint64_t id, const std::string& ip) {
    return fmt::format(R"({{"id":{},"ip":"{}","role":"velk","info":[{},0,0,0,0,[],[]]}})", id, ip, id);
}

// JSON keys are strings while node ids are u64, so each key is read as a decimal number: "1"
// becomes 1, but "x1" and "+1" are refused as strings. A key of digits that is too large, here 2
// to the power 64, gets the integer error instead. A repeated node key replaces the earlier entry,
// unlike a repeated field of a struct such as NodeAddress or Config, which is an error. An empty
// array does not pass for an empty map.
INSTANTIATE_TEST_SUITE_P(
    ClusterMaps, Bodies,
    ::testing::Values(Case{"TwoNodes", cluster_map,
                           map_body(R"("1": )" + node_at(1, "10.0.0.1") + R"(, "2": )" + node_at(2, "10.0.0.2")),
                           "leader 17: 1=10.0.0.1 2=10.0.0.2"},
                      Case{"RepeatedKeyKeepsTheLast", cluster_map,
                           map_body(R"("17": )" + node_at(17, "10.0.0.1") + R"(, "17": )" + node_at(17, "10.0.0.2")),
                           "leader 17: 17=10.0.0.2"},
                      Case{"LetterKey", cluster_map, map_body(R"("x1": )" + node_at(1, "10.0.0.1")),
                           "error: invalid type: string \"x1\", expected u64"},
                      Case{"SignedKey", cluster_map, map_body(R"("+1": )" + node_at(1, "10.0.0.1")),
                           "error: invalid type: string \"+1\", expected u64"},
                      Case{"KeyBeyond64Bits", cluster_map,
                           map_body(R"("18446744073709551616": )" + node_at(1, "10.0.0.1")),
                           "error: invalid value: integer `18446744073709551616`, expected u64"},
                      Case{"NodesArray", cluster_map, R"({"leader": 1, "nodes": []})",
                           "error: invalid type: sequence, expected a map"},
                      Case{"MissingNodes", cluster_map, R"({"leader": 1})", "error: missing field `nodes`"}),
    [](const auto& p) { return p.param.name; });

// The result is a set in ascending order, so [1, -1, 1] prints as {-1, 1}. Both ends of the i64
// range are accepted and the next number on either side is refused, including
// 18446744073709551615, which would still fit a u64. Fractions and quoted numbers are errors
// rather than being converted. Anything but blanks after the closing bracket fails the whole body,
// even a second valid list.
INSTANTIATE_TEST_SUITE_P(
    ReadonlyLists, Bodies,
    ::testing::Values(Case{"Repeats", readonly, "[1, -1, 1]", "{-1, 1}"}, Case{"Empty", readonly, "[]", "{}"},
                      Case{"Extremes", readonly, "[-9223372036854775808, -5, 0, 9223372036854775807]",
                           "{-9223372036854775808, -5, 0, 9223372036854775807}"},
                      Case{"TooLarge", readonly, "[9223372036854775808]",
                           "error: invalid value: integer `9223372036854775808`, expected i64"},
                      Case{"Largest64Bits", readonly, "[18446744073709551615]",
                           "error: invalid value: integer `18446744073709551615`, expected i64"},
                      Case{"TooSmall", readonly, "[-9223372036854775809]",
                           "error: invalid value: integer `-9223372036854775809`, expected i64"},
                      Case{"Fraction", readonly, "[1.5]", "error: invalid type: floating point `1.5`, expected i64"},
                      Case{"String", readonly, R"(["1"])", "error: invalid type: string \"1\", expected i64"},
                      Case{"Object", readonly, "{}", "error: invalid type: map, expected a sequence"},
                      Case{"TwoValues", readonly, "[1] [2]", "error: trailing characters"},
                      Case{"TrailingText", readonly, "[1] x", "error: trailing characters"}),
    [](const auto& p) { return p.param.name; });

// The same log entry appears below in array form as [4, 2, 1, {"RN": 9}], so index, term and
// previous term are all different to expose a mix-up.
const std::string log_object = R"({"index": 4, "term": 2, "prev-log-term": 1, "payload": {"RN": 9}})";
const std::string map_object = map_body(R"("17": )" + node_at(17, "10.0.0.17"));

// Comparing the two decoded values first means that the field checks afterwards, made on the
// object form only, hold for the array form too.
TEST(JoinAnswers, TheObjectAndArrayFormsAreOneValue) {
    const std::string object = R"({"node-id": 17, "term": 2, "applied-index": 4, "logs": [)" + log_object +
                               R"(], "map": )" + map_object + R"(, "config": {"heartbeat-interval": "2s"}})";
    // Arrays and objects may be mixed by level: the outer value and the log are arrays here, while
    // the map and the configuration stay objects.
    const std::string array = R"([17, 2, 4, [[4, 2, 1, {"RN": 9}]], )" + map_object +
                              R"(, {"heartbeat-interval": "2s"}])";
    auto from_object = json_decode_new_node(object);
    // The result must hold a value before it is dereferenced below, so these checks have to stop
    // the test. message() adds the position, which helps to find a mistake in the body.
    ASSERT_TRUE(from_object) << from_object.error().message();
    auto from_array = json_decode_new_node(array);
    ASSERT_TRUE(from_array) << from_array.error().message();
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(from_object->node_id, state::NodeId{17});
    EXPECT_EQ(from_object->term, state::Term{2});
    EXPECT_EQ(from_object->applied_index, state::LogIndex{4});
    ASSERT_EQ(from_object->logs.size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(from_object->logs[0], (state::Log{state::LogIndex{4}, state::Term{2}, state::Term{1},
                                                state::ClusterLog::RemoveNode{state::NodeId{9}}}));
    EXPECT_EQ(from_object->map.nodes.size(), 1u);
    EXPECT_EQ(from_object->config.heartbeat_interval, config_reader::Duration::from_secs(2));

    // Drops the closing bracket and appends one more element, so the six-element array turns into
    // one of seven.
    auto seventh = json_decode_new_node(array.substr(0, array.size() - 1) + ", 1]");
    ASSERT_FALSE(seventh);
    EXPECT_EQ(seventh.error().text(), "invalid length 7, expected struct NewNode with 6 elements");
    // The configuration may be empty, but its key may not be left out: "config": {} is valid and
    // no config at all is an error.
    auto without_config = json_decode_new_node(R"({"node-id": 17, "term": 2, "applied-index": 4, "logs": [], "map": )" +
                                               map_object + "}");
    ASSERT_FALSE(without_config);
    EXPECT_EQ(without_config.error().text(), "missing field `config`");
}

// Here an unknown key is skipped together with its nested value, unlike in a node address, where
// it is an error.
TEST(JoinAnswers, TheClusterInformationSkipsUnknownKeys) {
    // The configuration is a one-element array, so "5s" sets node_timeout and nothing else.
    auto info_json = json_decode_cluster_info(
        R"({"extra": {"a": [1, {"b": null}]}, "term": 3, "applied-index": 9, "logs": [)" + log_object +
        R"(], "config": ["5s"]})");
    ASSERT_TRUE(info_json) << info_json.error().message();
    EXPECT_EQ(info_json->term, state::Term{3});
    EXPECT_EQ(info_json->applied_index, state::LogIndex{9});
    EXPECT_EQ(info_json->logs.size(), 1u);
    EXPECT_EQ(info_json->config.node_timeout, config_reader::Duration::from_secs(5));
    // This is the one place in these tests that states a default as a number, 30 seconds for
    // set_leader_timeout. It must change along with that default.
    EXPECT_EQ(info_json->config.set_leader_timeout, config_reader::Duration::from_secs(30));

    auto short_array = json_decode_cluster_info(R"([3, 9, []])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().text(), "invalid length 3, expected struct ClusterInfo with 4 elements");
    // The outer object is complete and the fault lies in its only log, which lacks a payload. The
    // error names Log rather than ClusterInfo, so it comes from the innermost value.
    auto bad_log = json_decode_cluster_info(R"({"term": 3, "applied-index": 9, "logs": [[4, 2, 1]], "config": {}})");
    ASSERT_FALSE(bad_log);
    EXPECT_EQ(bad_log.error().text(), "invalid length 3, expected struct Log with 4 elements");
}

}  // namespace
}  // namespace kolda::rest
