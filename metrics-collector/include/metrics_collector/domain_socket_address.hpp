#pragma once
// The collector's address under the producer's namespace, for the
// configuration and start-up code that hand it over: the type itself belongs
// to the collector socket protocol (ipc_spsc).

#include "ipc_spsc/domain_socket_address.hpp"

namespace metrics_collector {

using ipc_spsc::AddressParseError;
using ipc_spsc::DomainSocketAddress;
using ipc_spsc::parse_domain_socket_address;

}  // namespace metrics_collector
