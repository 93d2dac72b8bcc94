// tunnel-server: the far end of the stand-in runtime's packet tunnel, run in a
// network namespace of its own ("server"). Every UDP datagram received on
// --listen is an IP packet from the client; it is written into this side's TUN
// interface, from where the kernel forwards it with NAT (masquerade) out of any
// other interface. Packets the kernel routes back into the TUN go to the
// client that sent the last datagram. A DNS responder on the TUN's address,
// port 53 (UDP), answers every A query with --dns-answer.
//
//   tunnel-server --listen ADDRESS:PORT --tun-address 172.19.0.2/30 --dns-answer 198.51.100.9
//
// Runs until SIGTERM or SIGINT. Refuses (exit 2) in the machine's own network
// namespace: it turns on forwarding and adds a NAT table.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/error.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "platform/network_isolation.hpp"
#include "standins/sing-box/configuration.hpp"
#include "standins/sing-box/dns_answer.hpp"
#include "standins/sing-box/socket_address.hpp"
#include "standins/sing-box/tun_device.hpp"

namespace tarnel::standin {
namespace {

// Exit status for bad arguments and for a refusal to run in the machine's own network namespace; a
// failure while serving exits 1 instead.
constexpr int kUsage = 2;

// One line "tunnel-server: <text>" on the descriptor, in one write.
void say(int descriptor, std::string_view text) {
    // The whole line is built first so that a single write carries it; the write's result is
    // discarded, so a message that cannot be written changes nothing.
    const std::string line = "tunnel-server: " + std::string(text) + "\n";
    (void)!::write(descriptor, line.data(), line.size());
}

// The parsed command line: the UDP address to listen on (IPv4 or IPv6), the TUN interface's prefix
// (IPv4 only, checked by parseOptions) and the IPv4 address given in every A answer.
struct Options {
    sockaddr_storage listen{};
    InterfacePrefix tunAddress;
    in_addr dnsAnswer{};
};

std::optional<Options> parseOptions(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> values;
    // Arguments pair up as flag and value, and a repeated flag overwrites its earlier value:
    // "--listen a --listen b --dns-answer c" leaves two keys, so the size check below refuses it,
    // as it does any unknown flag.
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) values[arguments[i]] = arguments[i + 1];
    if (arguments.size() != 6 || values.size() != 3 || !values.contains("--listen") ||
        !values.contains("--tun-address") || !values.contains("--dns-answer")) {
        return std::nullopt;
    }
    Options options;
    const std::string& listen = values["--listen"];
    // The last colon splits off the port, so an IPv6 host such as "[::1]:5353" keeps its own
    // colons in the host part.
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::uint16_t port = 0;
    const char* portEnd = listen.data() + listen.size();
    const auto [stop, error] = std::from_chars(listen.data() + colon + 1, portEnd, port);
    if (error != std::errc() || stop != portEnd || port == 0) return std::nullopt;
    std::string host = listen.substr(0, colon);
    // Brackets are removed only when both are present around at least one character: "[::1]"
    // becomes "::1", "[]" stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto address = numericAddress(host, port);
    const auto prefix = InterfacePrefix::parse(values["--tun-address"]);
    if (!address || !prefix || prefix->family != AF_INET ||
        ::inet_pton(AF_INET, values["--dns-answer"].c_str(), &options.dnsAnswer) != 1) {
        return std::nullopt;
    }
    options.listen = *address;
    options.tunAddress = *prefix;
    return options;
}

BoundedCommandResult runTool(const std::filesystem::path& tool, std::vector<std::string> arguments,
                             std::optional<std::string> input) {
    const Clock& clock = SystemClock::shared();
    // The tool gets 10 seconds of uptime; the callback throws ETIMEDOUT once the uptime it is
    // given reaches that deadline. Standard error is merged into the output so nft's complaints
    // reach the thrown message.
    const double deadline = clock.uptime() + 10.0;
    return BoundedCommandRunner::run({tool, std::move(arguments)},
                                     {.standardInput = std::move(input), .standardErrorToOutput = true}, 1 << 20,
                                     [deadline](double uptime) {
                                         if (uptime >= deadline) throw SystemError("run a tool", ETIMEDOUT);
                                     },
                                     clock);
}

// The network of an IPv4 prefix, "172.19.0.0/30".
std::string networkOf(const InterfacePrefix& prefix) {
    const std::uint32_t mask = prefix.length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix.length);
    in_addr network{htonl(ntohl(prefix.ipv4.s_addr) & mask)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof text);
    return std::string(text) + "/" + std::to_string(prefix.length);
}

// Forwarding on, and the tunnel's addresses masqueraded when they leave by
// another interface.
void enableForwarding(const InterfacePrefix& prefix, const std::string& tunName) {
    // A sysctl file takes one plain write; it cannot be replaced by a rename.
    const UniqueFd forwarding(::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC));
    // Both bytes of "1\n" must be written; a short write counts as failure.
    if (!forwarding || ::write(forwarding.get(), "1\n", 2) != 2) throw SystemError("turn on IPv4 forwarding", errno);
    // Declaring the table before deleting it lets the delete succeed whether or not a table from
    // an earlier run exists, so each run replaces the rule instead of adding a second one. Traffic
    // from the tunnel's network is masqueraded only when it leaves by an interface other than the
    // TUN.
    const std::string script = "table ip tarnel_tunnel_server\ndelete table ip tarnel_tunnel_server\n"
                               "table ip tarnel_tunnel_server {\n  chain postrouting {\n"
                               "    type nat hook postrouting priority 100; policy accept;\n"
                               "    ip saddr " + networkOf(prefix) + " oifname != \"" + tunName +
                               "\" masquerade\n  }\n}\n";
    const auto result = runTool("/usr/sbin/nft", {"-f", "-"}, script);
    // A non-zero exit from nft is reported with nft's combined output.
    if (result.terminationStatus != 0) throw SystemError("nft: " + result.output, EINVAL);
}

UniqueFd udpSocket(const sockaddr_storage& address) {
    // The socket's family follows the address, so one helper serves an IPv4 or IPv6 listen
    // address.
    UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) throw SystemError("open a UDP socket", errno);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0) {
        throw SystemError("bind " + describe(address), errno);
    }
    return socket;
}

int serve(const Options& options) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // SIGTERM and SIGINT are blocked before the signalfd is made, so they are queued on the
    // descriptor for poll instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const UniqueFd signals(::signalfd(-1, &stop, SFD_CLOEXEC));
    if (!signals) throw SystemError("signalfd", errno);

    // The TUN must be addressed and up before the DNS socket is bound, since that socket binds to
    // the TUN's own address; its name is also needed for the NAT rule.
    TunDevice device = TunDevice::create();
    TunDevice::assignAll({{&device, options.tunAddress}});
    device.bringUp();
    enableForwarding(options.tunAddress, device.name());
    const UniqueFd tunnel = udpSocket(options.listen);
    sockaddr_storage dnsAddress{};
    auto* dns4 = reinterpret_cast<sockaddr_in*>(&dnsAddress);
    dns4->sin_family = AF_INET;
    dns4->sin_addr = options.tunAddress.ipv4;
    dns4->sin_port = htons(53);
    const UniqueFd dns = udpSocket(dnsAddress);
    say(2, device.name() + " with " + options.tunAddress.text + ", listening on " +
           describe(options.listen));
    // "ready" goes to standard output only once every descriptor is open and bound; the details go
    // to standard error.
    say(1, "ready");

    // Empty until the first datagram arrives; packets read from the TUN before then are dropped.
    std::optional<sockaddr_storage> client;
    // 65536 bytes hold any UDP payload and any IP packet.
    std::array<unsigned char, 65536> packet{};
    std::array<pollfd, 4> watched{pollfd{device.descriptor(), POLLIN, 0}, pollfd{tunnel.get(), POLLIN, 0},
                                  pollfd{dns.get(), POLLIN, 0}, pollfd{signals.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw SystemError("poll", errno);
        }
        // Any event on the signalfd ends the loop with exit 0 before the other descriptors are
        // served.
        if (watched[3].revents != 0) return 0;
        if (watched[0].revents & POLLIN) {
            const ssize_t size = ::read(device.descriptor(), packet.data(), packet.size());
            // Send failures are ignored; the packet is simply lost.
            if (size > 0 && client) {
                (void)::sendto(tunnel.get(), packet.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&*client), lengthOf(*client));
            }
        }
        if (watched[1].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(tunnel.get(), packet.data(), packet.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
            if (size > 0) {
                // Every datagram moves the return address to its sender, so packets routed back to
                // the TUN go to whichever client sent last.
                client = from;
                (void)!::write(device.descriptor(), packet.data(), static_cast<std::size_t>(size));
            }
        }
        if (watched[2].revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(dns.get(), packet.data(), packet.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
            // An empty or failed receive goes straight back to poll.
            if (size <= 0) continue;
            // A query for which dnsAnswer yields no reply gets no answer at all.
            if (const auto reply = dnsAnswer(packet.data(), static_cast<std::size_t>(size), options.dnsAnswer)) {
                (void)::sendto(dns.get(), reply->data(), reply->size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&from), length);
            }
        }
    }
}

}  // namespace
}  // namespace tarnel::standin

int main(int argc, char** argv) {
    using namespace tarnel::standin;
    const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        say(2, "usage: tunnel-server --listen ADDRESS:PORT --tun-address A.B.C.D/N --dns-answer A.B.C.D");
        return kUsage;
    }
    // Checked only after the arguments parse, so a usage error is reported first.
    if (!tarnel::NetworkIsolation::inSeparateNamespace()) {
        say(2, "refusing to run in the machine's own network namespace");
        return kUsage;
    }
    try {
        // Errors of type tarnel::Error are reported on standard error and end with exit 1.
        return serve(*options);
    } catch (const tarnel::Error& error) {
        say(2, error.message());
        return 1;
    }
}
