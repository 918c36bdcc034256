// The kernel's route netlink as the network collector reads it: over one
// NETLINK_ROUTE socket, a dump of every link (RTM_GETLINK; its messages
// carry the name, the 64-bit counters IFLA_STATS64 and the MAC) and a dump
// of the IPv4 addresses (RTM_GETADDR for AF_INET). The replies are handed
// on as received, for network_reader.h to decode.
//
// The socket sees the network namespace the agent runs in. HOST_PROC and
// HOST_SYS do not move it: an agent in a container watches its host's
// interfaces because it runs with the host's network (--network=host), so
// that the host's links are its own.
//
// Failures: `Open` fails when the host gives no route netlink socket (a
// seccomp profile or a kernel without it): the reader's source is missing.
// `Dump` fails with "netlink link dump: <cause>" or "netlink address dump:
// <cause>" when sending, receiving or the kernel's reply fails.
//
// Thread safety: one object serves one caller at a time.
#pragma once

#include <memory>
#include <string>

#include "agent/utils/error.h"

namespace vestro {

// The replies of the two dumps, each the received bytes up to and including
// NLMSG_DONE.
struct RouteDumps {
  std::string links;
  std::string addresses;
};

class RouteDumper {
 public:
  virtual ~RouteDumper() = default;
  // Opens a socket for the next `Dump`.
  [[nodiscard]] virtual Status Open() = 0;
  // Both dumps over the socket `Open` opened; closes it.
  [[nodiscard]] virtual Result<RouteDumps> Dump() = 0;
};

// The kernel's route netlink of the agent's network namespace.
std::unique_ptr<RouteDumper> NewKernelRouteDumper();

}  // namespace vestro
