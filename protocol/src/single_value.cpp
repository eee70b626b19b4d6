/*
 * Gives a fixed text for each way in which fetching a single value can fail, from sending the
 * query to finishing it. The texts name only the failed stage and leave out details held by the
 * alternative. The visitor has no catch-all, so a new alternative that no overload accepts stops
 * the build until it gets a text here.
 */
#include "protocol/single_value.hpp"

namespace protocol::async_simple_query::single_value {

std::string Error::message() const {
    struct Visitor {
        std::string operator()(const SimpleQuery&) const { return "Simple query failed"; }
        std::string operator()(const FetchResponse&) const { return "Unable to fetch a query response"; }
        std::string operator()(const NoResponse&) const { return "No response to a query received"; }
        std::string operator()(const FetchRow&) const { return "Unable to fetch a row from a query response"; }
        std::string operator()(const NoRows&) const { return "No rows in a query response"; }
        std::string operator()(const NoFields&) const { return "No fields in a query response"; }
        std::string operator()(const ExtractField&) const { return "Unable to extract a field from a query response"; }
        std::string operator()(const Flush&) const { return "Unable to finalize a simple-query process"; }
    };
    return std::visit(Visitor{}, variant());
}

}  // namespace protocol::async_simple_query::single_value
