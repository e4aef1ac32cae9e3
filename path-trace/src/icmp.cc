// The system's ICMP sockets behind the Prober seam.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "path-trace/prober.h"

namespace vantrel::path_trace {
namespace {

constexpr char kPayload[] = "abcdefghijklmnopqrstuvwabcdefghi";  // 32 bytes
constexpr std::size_t kPayloadSize = sizeof kPayload - 1;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Opened {
  int fd = -1;
  bool raw = false;
  int error = 0;  // errno when fd < 0
};

bool is_refusal(int e) {
  return e == EACCES || e == EPERM || e == EPROTONOSUPPORT || e == ESOCKTNOSUPPORT ||
         e == EAFNOSUPPORT;
}

// A datagram socket first (no privilege needed where ping_group_range allows it), then raw.
Opened open_icmp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, false, 0};
  int first = errno;
  fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return {fd, true, 0};
  int second = errno;
  // The raw socket's refusal says the most when both were refused; a failure of another kind
  // says more than a refusal.
  return {-1, false, is_refusal(second) ? (is_refusal(first) ? second : first) : second};
}

// A socket that cannot be opened is a local cause, whatever the errno: said as it is, never
// blamed on the network.
TraceError open_error(int e) {
  return TraceError{"could not open ICMP (error " + std::to_string(e) + ")"};
}

std::uint16_t checksum(const unsigned char* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Echo {
  bool raw;
  std::uint16_t id;  // ours on a raw socket; the system's on a datagram socket
  std::uint16_t seq;
  // The ICMP header of a sent echo (returned inside an error, or as the reply's header).
  bool matches(const unsigned char* icmp, std::size_t len, std::uint8_t type) const {
    if (len < 8 || icmp[0] != type) return false;
    std::uint16_t got_id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
    std::uint16_t got_seq = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
    return got_seq == seq && (!raw || got_id == id);
  }
};

// One entry of the error queue: a router's answer to our echo, or something else to skip.
std::optional<ProbeOutcome> read_error(int fd, const Echo& echo, double elapsed) {
  unsigned char data[576];
  alignas(cmsghdr) unsigned char control[512];
  sockaddr_in from{};
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  if (!echo.matches(data, static_cast<std::size_t>(n), ICMP_ECHO)) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
    auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
    ProbeOutcome out;
    out.rtt_ms = elapsed;
    if (ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == ICMP_TIME_EXCEEDED) {
      auto* offender = reinterpret_cast<sockaddr_in*>(SO_EE_OFFENDER(ee));
      out.kind = ProbeOutcome::Kind::hop;
      out.from = asio::ip::address_v4(ntohl(offender->sin_addr.s_addr));
    }
    return out;
  }
  return std::nullopt;
}

// One datagram of the receive queue: the target's echo reply, or something else to skip.
std::optional<ProbeOutcome> read_reply(int fd, const Echo& echo, double elapsed) {
  unsigned char data[1500];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n =
      ::recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return std::nullopt;
  const unsigned char* icmp = data;
  std::size_t size = static_cast<std::size_t>(n);
  if (echo.raw) {  // a raw socket hands over the IP header too
    std::size_t header = (data[0] & 0x0f) * 4u;
    if (size < header) return std::nullopt;
    icmp += header;
    size -= header;
  }
  if (!echo.matches(icmp, size, ICMP_ECHOREPLY)) return std::nullopt;
  return ProbeOutcome{ProbeOutcome::Kind::destination,
                      asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), elapsed};
}

class SystemProber final : public Prober {
 public:
  std::optional<TraceError> check() override {
    Opened s = open_icmp();
    if (s.fd < 0) return open_error(s.error);
    ::close(s.fd);
    return std::nullopt;
  }

  std::variant<ProbeOutcome, TraceError> echo(const asio::ip::address_v4& target, std::uint8_t ttl,
                                              std::chrono::milliseconds timeout) override {
    Opened s = open_icmp();
    if (s.fd < 0) return open_error(s.error);
    Fd fd(s.fd);
    int ttl_value = ttl, on = 1;
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl_value, sizeof ttl_value) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0)
      return ProbeOutcome{};
    std::uint32_t n = counter_.fetch_add(1);
    Echo echo{s.raw, static_cast<std::uint16_t>(::getpid() ^ (n >> 16)),
              static_cast<std::uint16_t>(n)};

    unsigned char packet[8 + kPayloadSize] = {ICMP_ECHO, 0};
    packet[4] = echo.id >> 8, packet[5] = echo.id & 0xff;
    packet[6] = echo.seq >> 8, packet[7] = echo.seq & 0xff;
    std::memcpy(packet + 8, kPayload, kPayloadSize);
    std::uint16_t sum = checksum(packet, sizeof packet);  // the system redoes it on a datagram
    packet[2] = sum >> 8, packet[3] = sum & 0xff;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(target.to_uint());
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + timeout;
    if (::sendto(fd.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0)
      return ProbeOutcome{};  // unreachable from here: no answer
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ProbeOutcome{};
      pollfd p{fd.get(), POLLIN | POLLERR, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
      if (ready < 0 && errno != EINTR) return ProbeOutcome{};
      if (ready <= 0) continue;
      double elapsed = ms_since(start);
      if (p.revents & POLLERR)
        if (auto out = read_error(fd.get(), echo, elapsed)) return *out;
      if (p.revents & POLLIN)
        if (auto out = read_reply(fd.get(), echo, elapsed)) return *out;
    }
  }

 private:
  std::atomic<std::uint32_t> counter_{0};
};

}  // namespace

std::shared_ptr<Prober> system_prober() { return std::make_shared<SystemProber>(); }

}  // namespace vantrel::path_trace
