/*
 * Puts one end of a SOCK_SEQPACKET socket on the Qt event loop. A QSocketNotifier calls
 * readAvailable when the socket is readable, and each call takes one datagram, checks it and emits
 * received, malformed or ended. send writes one whole datagram without blocking. A failure on
 * either path closes the socket and deletes the notifier, after which send and readAvailable do
 * nothing.
 */
#include "app/ui/account_portal_channel.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/base/error.hpp"

namespace tarnel {

AccountPortalChannel::AccountPortalChannel(UniqueFd socket, QObject* parent)
    : QObject(parent), socket_(std::move(socket)) {
    // An invalid socket gives a closed channel with no notifier.
    if (!socket_) return;
    notifier_ = new QSocketNotifier(socket_.get(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &AccountPortalChannel::readAvailable);
}

bool AccountPortalChannel::send(const json::Value& message) {
    if (!socket_) return false;
    const std::string text = json::writeCanonical(message);
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE. An
    // oversized text is never sent, and a short send closes the channel as well.
    if (text.size() > kMessageLimit ||
        ::send(socket_.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size())) {
        close();
        return false;
    }
    return true;
}

void AccountPortalChannel::close() {
    // QPointer clears itself after the delete and deleting null does nothing, so close may run
    // twice.
    delete notifier_.data();
    socket_.reset();
}

void AccountPortalChannel::readAvailable() {
    // One datagram per turn, so that a receiver that closes the channel
    // reads no further one.
    if (!socket_) return;
    // The one spare byte lets a datagram over the limit show as size > kMessageLimit.
    std::vector<char> buffer(kMessageLimit + 1);
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // This leaves room for four descriptors; more sets MSG_CTRUNC, which is refused below.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(socket_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // EAGAIN and EINTR leave the channel open. Any other error falls through to close and ended.
    if (size < 0 && (errno == EAGAIN || errno == EINTR)) return;
    bool carriedDescriptors = false;
    for (cmsghdr* entry = size >= 0 ? CMSG_FIRSTHDR(&header) : nullptr; entry != nullptr;
         entry = CMSG_NXTHDR(&header, entry)) {
        if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
        carriedDescriptors = true;
        const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t index = 0; index < count; ++index) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(entry) + index * sizeof(int), sizeof(int));
            // Each passed descriptor is closed at once when `closed` leaves scope, whatever
            // becomes of the message.
            UniqueFd closed(descriptor);
        }
    }
    // A size of 0 is the peer's orderly close; a negative size is a receive error.
    if (size <= 0) {
        close();
        Q_EMIT ended();
        return;
    }
    std::string reason;
    json::Value message;
    if ((header.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(size) > kMessageLimit) {
        reason = "a message longer than " + std::to_string(kMessageLimit) + " bytes";
    } else if (carriedDescriptors || (header.msg_flags & MSG_CTRUNC) != 0) {
        reason = "a message that carries descriptors";
    } else {
        try {
            message = json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
            (void)json::ObjectReader(message).string("kind");
        } catch (const std::exception& error) {
            reason = errorMessage(error);
        }
    }
    if (!reason.empty()) {
        close();
        Q_EMIT malformed(reason);
        return;
    }
    Q_EMIT received(message);
}

}  // namespace tarnel
