#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"

namespace tarnel {

// The messages between the window and the account portal's program, each
// one JSON object with its "kind", one per datagram of a SOCK_SEQPACKET
// socket pair. Each side reads what the other sends as untrusted input.
//
// The window to the portal:
//   {"kind":"present","url":U,"language":L,"accountHost":H,"transientFor":W}
//       once, first: the sheet's first address, its language, the account
//       service host, and the X window the sheet is transient for (0: none);
//   {"kind":"place","x":X,"y":Y,"width":W,"height":H}
//       where the sheet stands on the screen; the first one shows it.
// The portal to the window:
//   {"kind":"state","url":U,"title":T,"loading":B,"canGoBack":B}
//       the sheet's page after a load started, finished or failed ("" for
//       no page);
//   {"kind":"open","url":U}      a URL for the desktop's browser or mail
//                                application (an https page, a mail link);
//   {"kind":"close"}             the sheet closed (Close, Escape);
//   {"kind":"handoff","url":U}   the sheet closed on a handoff link.
namespace account_portal_message {
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kPlace = "place";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kHandoff = "handoff";
}  // namespace account_portal_message

// One end of that socket pair on the event loop. Received datagrams are
// parsed strictly (json::parse, an object with a string "kind"); a datagram
// that is cut, carries descriptors, or does not parse is `malformed`, and
// the channel closes.
class AccountPortalChannel final : public QObject {
    Q_OBJECT

public:
    // The largest message either side sends, in bytes.
    static constexpr std::size_t kMessageLimit = 64 * 1024;

    explicit AccountPortalChannel(UniqueFd socket, QObject* parent = nullptr);

    // Sends one message without waiting; false (and the channel closed) when
    // it cannot be sent whole.
    bool send(const json::Value& message);
    [[nodiscard]] bool isOpen() const noexcept { return socket_.valid(); }
    // Closes the socket: the other side reads its end. Nothing is signalled.
    void close();

Q_SIGNALS:
    void received(const tarnel::json::Value& message);
    // What was wrong with a message; the channel is closed.
    void malformed(const std::string& reason);
    // The other side closed its end.
    void ended();

private:
    void readAvailable();

    UniqueFd socket_;
    QPointer<QSocketNotifier> notifier_;
};

}  // namespace tarnel
