#include "standins/sing-box/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/base/error.hpp"

namespace tarnel::standin {

namespace {

// A socket of the family, only for the interface ioctls.
UniqueFd controlSocket(int family) {
    UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) throw SystemError("socket for interface control", errno);
    return socket;
}

ifreq request(const std::string& name) {
    ifreq value{};
    std::memcpy(value.ifr_name, name.c_str(), name.size() + 1);
    return value;
}

void control(int socket, unsigned long operation, void* argument, const std::string& what) {
    if (::ioctl(socket, operation, argument) != 0) throw SystemError(what, errno);
}

}  // namespace

TunDevice TunDevice::create() {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) throw SystemError("open /dev/net/tun", errno);
    // "%d" makes the kernel pick the lowest free number.
    ifreq value = request("utun%d");
    value.ifr_flags = IFF_TUN | IFF_NO_PI;
    control(fd.get(), TUNSETIFF, &value, "create a TUN interface");
    return TunDevice(std::move(fd), std::string(value.ifr_name, ::strnlen(value.ifr_name, IFNAMSIZ)));
}

void TunDevice::assign(const InterfacePrefix& prefix) const {
    // One RTM_NEWADDR with the prefix length: unlike the ioctls (an address,
    // then its netmask, which removes and re-adds it), it never leaves the
    // interface without an address, which would drop every route through it.
    const std::string what = "assign " + prefix.text + " to " + name_;
    const unsigned index = ::if_nametoindex(name_.c_str());
    if (index == 0) throw SystemError(what, errno);
    const std::string_view address =
        prefix.family == AF_INET
            ? std::string_view(reinterpret_cast<const char*>(&prefix.ipv4), sizeof prefix.ipv4)
            : std::string_view(reinterpret_cast<const char*>(&prefix.ipv6), sizeof prefix.ipv6);

    // The header (its length filled in last), the message, and the address
    // as the local one and (the same on a link without a peer) the
    // interface's; every part starts at a 4-byte boundary.
    std::string message(sizeof(nlmsghdr), '\0');
    const auto append = [&message](std::string_view part) {
        message.resize((message.size() + 3) & ~std::size_t{3}, '\0');
        message.append(part);
    };
    ifaddrmsg body{};
    body.ifa_family = static_cast<unsigned char>(prefix.family);
    body.ifa_prefixlen = static_cast<unsigned char>(prefix.length);
    body.ifa_index = index;
    append(std::string_view(reinterpret_cast<const char*>(&body), sizeof body));
    for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        const rtattr attribute{static_cast<unsigned short>(sizeof(rtattr) + address.size()), type};
        append(std::string_view(reinterpret_cast<const char*>(&attribute), sizeof attribute));
        message.append(address);
    }
    message.resize((message.size() + 3) & ~std::size_t{3}, '\0');
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = RTM_NEWADDR;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    std::memcpy(message.data(), &header, sizeof header);

    const UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) throw SystemError(what, errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(message.size())) {
        throw SystemError(what, errno);
    }
    // The kernel's acknowledgement: an error message whose code is 0.
    struct {
        nlmsghdr header;
        nlmsgerr error;
        char rest[4096];
    } reply{};
    const ssize_t size = ::recv(socket.get(), &reply, sizeof reply, 0);
    if (size < 0) throw SystemError(what, errno);
    if (static_cast<std::size_t>(size) < sizeof reply.header + sizeof reply.error ||
        reply.header.nlmsg_type != NLMSG_ERROR) {
        throw SystemError(what, EPROTO);
    }
    if (reply.error.error != 0) throw SystemError(what, -reply.error.error);
}

void TunDevice::setMtu(int mtu) const {
    const UniqueFd socket = controlSocket(AF_INET);
    ifreq value = request(name_);
    value.ifr_mtu = mtu;
    control(socket.get(), SIOCSIFMTU, &value, "set the MTU of " + name_);
}

void TunDevice::bringUp() const {
    const UniqueFd socket = controlSocket(AF_INET);
    ifreq value = request(name_);
    control(socket.get(), SIOCGIFFLAGS, &value, "read the flags of " + name_);
    value.ifr_flags = static_cast<short>(value.ifr_flags | IFF_UP);
    control(socket.get(), SIOCSIFFLAGS, &value, "bring up " + name_);
}

}  // namespace tarnel::standin
