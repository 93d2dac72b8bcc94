#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "app/ui/account_portal_browser.hpp"
#include "app/ui/account_portal_channel.hpp"
#include "app/ui/content_view.hpp"
#include "common/base/unique_fd.hpp"

namespace tarnel {

// Starts the account portal's program with `channel` (one end of a
// SOCK_SEQPACKET socket pair) as its descriptor 3, in a process that holds
// none of the application's group; a pidfd of it. Throws when it cannot
// (UserLauncher::startPortal in the program).
using AccountPortalProgramStarter = std::function<UniqueFd(const UniqueFd& channel)>;

// The window's side of an account portal sheet that runs in the portal's own
// program: the sheet itself (its header, the web engine and the navigation
// rules) is a window of that program, transient for this window and placed
// over it; this dialog stands for it in the window. It is window-modal and
// never shown on the screen (Qt::WA_DontShowOnScreen, as Qt does for a
// native dialog), so the window takes no input while the sheet is open, and
// the window places it as it places any sheet: every move or resize is sent
// to the portal.
//
// What the portal sends is checked before it is used: a URL to open must be
// one the launcher opens (UserLauncher::isOpenableURL) and goes to the
// opener; a handoff must be a handoff link (DirectAccountPortal::handoffToken)
// and goes to onClose, then onHandoff, once; a close goes to onClose; a
// state is kept for the window to read. Anything after the close, anything
// malformed, and the program's end close the sheet (onClose). Deleting the
// sheet closes the channel, on which the portal ends; a portal still running
// 10 s later is killed.
class AccountPortalRemoteSheet final : public QDialog {
    Q_OBJECT

public:
    // What the portal last reported of its page.
    struct PageState {
        std::string url;
        std::string title;
        bool loading = false;
        bool canGoBack = false;
        friend bool operator==(const PageState&, const PageState&) = default;
    };

    // Starts the portal (throws as `start` does) and hands it the request.
    AccountPortalRemoteSheet(const AccountPortalSheetRequest& request, const std::string& accountHost,
                             AccountPortalURLOpener openURL, const AccountPortalProgramStarter& start,
                             QWidget* parent);
    ~AccountPortalRemoteSheet() override;

    [[nodiscard]] const PageState& pageState() const noexcept { return page_; }
    // The portal's process, while it is this sheet's.
    [[nodiscard]] int processDescriptor() const noexcept { return process_.get(); }

    [[nodiscard]] QSize sizeHint() const override;
    void reject() override;

Q_SIGNALS:
    void pageStateChanged();

protected:
    bool event(QEvent* event) override;

private:
    void receive(const json::Value& message);
    void sendPlace();
    // The sheet is over: onClose once, the channel closed.
    void finish(const std::string& problem);

    AccountPortalSheetRequest request_;
    AccountPortalURLOpener openURL_;
    AccountPortalChannel* channel_ = nullptr;
    UniqueFd process_;
    PageState page_;
    bool closed_ = false;
};

// The sheets the window presents in the portal's program: each an
// AccountPortalRemoteSheet. When the program cannot be started, no sheet is
// made, the reason goes to standard error and the portal's address is given
// up (onClose), so that the Account button opens it again.
// (An AccountPortalSheetFactory of the window.)
[[nodiscard]] AccountPortalSheetFactory accountPortalProgramSheets(std::string accountHost,
                                                                   AccountPortalURLOpener openURL,
                                                                   AccountPortalProgramStarter start);

// Ends a portal process that was left to end by itself: once it has not
// ended after `grace`, it is killed. Returns at once.
void endAccountPortalProcess(UniqueFd process, std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace tarnel
