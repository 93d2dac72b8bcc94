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

namespace {

// One RTM_NEWADDR for the interface `index`, with the prefix length: unlike
// the ioctls (an address, then its netmask, which removes and re-adds it), it
// never leaves the interface without an address, which would drop every
// route through it.
std::string newAddressMessage(unsigned index, const InterfacePrefix& prefix, std::uint32_t sequence) {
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
    header.nlmsg_seq = sequence;
    std::memcpy(message.data(), &header, sizeof header);
    return message;
}

}  // namespace

void TunDevice::assignAll(const std::vector<std::pair<const TunDevice*, InterfacePrefix>>& assignments) {
    if (assignments.empty()) return;
    std::string what = "assign";
    std::string messages;
    for (std::size_t position = 0; position < assignments.size(); ++position) {
        const auto& [device, prefix] = assignments[position];
        what += (position == 0 ? " " : ", ") + prefix.text + " to " + device->name_;
        const unsigned index = ::if_nametoindex(device->name_.c_str());
        if (index == 0) throw SystemError(what, errno);
        messages += newAddressMessage(index, prefix, static_cast<std::uint32_t>(position + 1));
    }

    // Every message in one send: the kernel takes them one after another
    // within the call, so a watcher of the interfaces sees them all or none
    // rather than whatever this process got done before it was descheduled.
    const UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) throw SystemError(what, errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), messages.data(), messages.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(messages.size())) {
        throw SystemError(what, errno);
    }
    // The kernel's acknowledgement of each: an error message whose code is 0.
    std::size_t acknowledged = 0;
    alignas(nlmsghdr) char reply[8192];
    while (acknowledged < assignments.size()) {
        const ssize_t size = ::recv(socket.get(), reply, sizeof reply, 0);
        if (size < 0) throw SystemError(what, errno);
        std::size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= static_cast<std::size_t>(size)) {
            nlmsghdr header{};
            std::memcpy(&header, reply + offset, sizeof header);
            if (header.nlmsg_len < sizeof header + sizeof(nlmsgerr) ||
                offset + header.nlmsg_len > static_cast<std::size_t>(size) || header.nlmsg_type != NLMSG_ERROR) {
                throw SystemError(what, EPROTO);
            }
            nlmsgerr error{};
            std::memcpy(&error, reply + offset + sizeof header, sizeof error);
            if (error.error != 0) throw SystemError(what, -error.error);
            ++acknowledged;
            offset += (header.nlmsg_len + 3) & ~std::uint32_t{3};
        }
    }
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
