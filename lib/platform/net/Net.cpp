/*
 * Answers small network questions from the resolver, the interface list and the platform settings,
 * and sends single UDP datagrams. Addresses pass in and out as dotted IPv4 text, so a resolved
 * address or a gateway can go straight into the send call. Nothing is kept between calls: a
 * setting is asked for each time and a socket lives for one send.
 */
#include "platform/net/Net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/machine/Machine.h"

namespace net {

bool ResolveIPv4(const std::string& host, std::vector<std::string>& addresses) {
  addresses.clear();
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is named because getaddrinfo would otherwise list an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  ::freeaddrinfo(res);
  return !addresses.empty();
}

bool SendDatagram(const std::string& ipv4, uint16_t port, const void* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(fd);
  // Success means the local stack took the whole datagram, not that it arrived.
  return n == static_cast<ssize_t>(size);
}

std::vector<std::string> DefaultGateways() {
  std::vector<std::string> out;
  const std::string list = machine::Setting("net.gateways", "");
  std::string item;
  auto flush = [&] {
    in_addr a{};
    if (!item.empty() && ::inet_pton(AF_INET, item.c_str(), &a) == 1 &&
        std::find(out.begin(), out.end(), item) == out.end())
      out.push_back(item);
    item.clear();
  };
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t') flush();
    else item.push_back(c);
  }
  // The last item has no separator after it.
  flush();
  return out;
}

bool IsNetworkAlive() {
  const std::string setting = machine::Setting("net.alive", "");
  if (setting == "1") return true;
  if (setting == "0") return false;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool alive = false;
  for (auto* i = list; i && !alive; i = i->ifa_next) {
    const unsigned flags = i->ifa_flags;
    alive = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return alive;
}

}  // namespace net
