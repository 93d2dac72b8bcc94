#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

#include "app/ui/account_portal_channel.hpp"
#include "app/ui/account_portal_sheet.hpp"

class QWindow;

namespace tarnel {

// The account portal program's side of its channel to the window
// (account_portal_channel.hpp): on the window's "present" it makes the
// sheet (AccountPortalSheet, whose coordinator and navigation policy decide
// every navigation) with the views `makeViews` gives, transient for the
// window's X window, and shows it where the window's first "place" puts it;
// it follows every later "place". It tells the window the sheet's page after
// each load change, each URL the sheet gives the desktop, and the sheet's
// close (with the handoff link when a handoff closed it). The program quits
// when the window's end closes, and on any message it does not take, which
// it names on standard error.
class AccountPortalHost final : public QObject {
    Q_OBJECT

public:
    AccountPortalHost(UniqueFd channel, std::function<AccountPortalViewFactory()> makeViews,
                      QObject* parent = nullptr);
    ~AccountPortalHost() override;

    // The sheet while it is shown.
    [[nodiscard]] AccountPortalSheet* sheet() const { return sheet_.data(); }

private:
    void receive(const json::Value& message);
    void present(const json::ObjectReader& reader);
    void place(const json::ObjectReader& reader);
    void sendState();
    void sheetClosed();
    void quit(const std::string& problem);

    AccountPortalChannel* channel_ = nullptr;
    std::function<AccountPortalViewFactory()> makeViews_;
    QPointer<AccountPortalSheet> sheet_;
    QWindow* transientParent_ = nullptr;
    bool presented_ = false;
    bool closed_ = false;
    std::optional<std::string> handoff_;
};

}  // namespace tarnel
