/*
 * Fetches the kernel's link table and IPv4 address table as raw rtnetlink messages, leaving the
 * decoding to the caller. Open creates the socket; Dump sends both requests over it and closes it
 * on success and failure alike, so each Dump needs its own Open first. The descriptor, sequence
 * number and buffer are shared without a lock, so calls on one object must not overlap.
 */
#include "agent/system/linux/network_netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace vestro {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

class KernelRouteDumper final : public RouteDumper {
 public:
  ~KernelRouteDumper() override { Close(); }

  Status Open() override {
    // A repeated Open would otherwise leak the earlier descriptor.
    Close();
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the process executes.
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return Fail(fmt::format("socket(AF_NETLINK): {}", ErrnoText(errno)));
    return {};
  }

  Result<RouteDumps> Dump() override {
    RouteDumps dumps;
    auto links = Request(RTM_GETLINK, "netlink link dump");
    if (!links) {
      Close();
      return Fail(links.error());
    }
    dumps.links = std::move(*links);
    auto addresses = Request(RTM_GETADDR, "netlink address dump");
    // Closed before the result is checked, so both outcomes release the socket.
    Close();
    if (!addresses) return Fail(addresses.error());
    dumps.addresses = std::move(*addresses);
    return dumps;
  }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 makes a second Close harmless, such as the destructor's after a Dump.
    fd_ = -1;
  }

  // One dump request and its whole reply. The link request carries no
  // IFLA_EXT_MASK: the default reply holds the statistics and no VF lists.
  Result<std::string> Request(uint16_t type, std::string_view what) {
    if (fd_ < 0) return Fail(fmt::format("{}: socket not open", what));
    struct {
      nlmsghdr header;
      union {
        ifinfomsg link;
        ifaddrmsg addr;
      } body;
    } request{};
    // The union is as large as its bigger member, so the length follows the request type: 16 + 16
    // = 32 bytes for links, 16 + 8 = 24 for addresses.
    const size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg);
    request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A fresh number per request lets the loop below tell its own replies from leftovers of an
    // earlier one.
    request.header.nlmsg_seq = ++seq_;
    if (type == RTM_GETADDR) request.body.addr.ifa_family = AF_INET;

    // The zeroed nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
      return Fail(fmt::format("{}: send: {}", what, ErrnoText(errno)));
    }

    std::string reply;
    buffer_.resize(kBufferSize);
    for (;;) {
      iovec iov{buffer_.data(), buffer_.size()};
      sockaddr_nl from{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t got = recvmsg(fd_, &msg, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(fmt::format("{}: receive: {}", what, ErrnoText(errno)));
      }
      if (msg.msg_flags & MSG_TRUNC) return Fail(fmt::format("{}: reply truncated", what));
      if (from.nl_pid != 0) continue;  // not from the kernel

      // Keep the messages of this request; stop at its NLMSG_DONE.
      std::string_view part(buffer_.data(), static_cast<size_t>(got));
      while (part.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        // Copied out because the text gives no alignment guarantee for a header.
        std::memcpy(&header, part.data(), sizeof(header));
        // A length below the header size could stop the loop from advancing, and one beyond the
        // part would read past the received data.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > part.size()) {
          return Fail(fmt::format("{}: malformed reply", what));
        }
        // Messages are padded to 4 bytes, so a length of 21 steps 24; the minimum covers a last
        // message that arrives without its padding.
        const size_t step = std::min<size_t>(part.size(), NLMSG_ALIGN(header.nlmsg_len));
        if (header.nlmsg_seq == seq_) {
          if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr err{};
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
              // The kernel sends the error number negated, hence the sign change below.
              std::memcpy(&err.error, part.data() + NLMSG_HDRLEN, sizeof(int));
            }
            return Fail(fmt::format("{}: {}", what, ErrnoText(-err.error)));
          }
          if (header.nlmsg_type == NLMSG_DONE) {
            // A negative number in it: the dump failed part way.
            int status = 0;
            if (header.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
              std::memcpy(&status, part.data() + NLMSG_HDRLEN, sizeof(int));
            }
            if (status < 0) return Fail(fmt::format("{}: {}", what, ErrnoText(-status)));
            // The closing NLMSG_DONE message stays in the returned text.
            reply.append(part.data(), step);
            return reply;
          }
          reply.append(part.data(), step);
        }
        part.remove_prefix(step);
      }
    }
  }

  // Dump replies come in parts of at most a few pages (32 KiB at most).
  static constexpr size_t kBufferSize = 64 * 1024;

  int fd_ = -1;
  uint32_t seq_ = 0;
  std::string buffer_;  // receive buffer, kept between passes
};

}  // namespace

std::unique_ptr<RouteDumper> NewKernelRouteDumper() {
  return std::make_unique<KernelRouteDumper>();
}

}  // namespace vestro
