#pragma once
// The few Winsock and IP-helper calls the services make outside HTTP: name
// resolution to IPv4 text (gethostbyname), one UDP datagram (socket/sendto), and
// the default gateways of the adapters (GetAdaptersInfo).
//
// Gateways come only from the platform setting "net.gateways" (IPv4 addresses
// separated by commas or blanks): the host's own routing table is never read, so
// nothing a test does can send a packet to a real router. No setting, no gateway.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

// Every IPv4 address of the host name (a dotted address stands for itself), in the
// resolver's order; false (and nothing) when it does not resolve.
bool ResolveIPv4(const std::string& host, std::vector<std::string>& addresses);

// Sends one datagram to the IPv4 address and port; false when the address is not
// dotted IPv4 or the send fails.
bool SendDatagram(const std::string& ipv4, uint16_t port, const void* data, size_t size);

// The default gateways of "net.gateways", in order, each once.
std::vector<std::string> DefaultGateways();

// IsNetworkAlive: whether a network connection is up. The platform setting
// "net.alive" (1 or 0) answers when present; otherwise a host interface other than
// loopback that is up and running counts as a connection.
bool IsNetworkAlive();

}  // namespace net
