/*
 * Runs the portal program's end of the channel to the window. Each message must be a "present",
 * taken once, or, after it, a "place"; anything else, malformed or out of order, quits the program
 * with status 1. present builds the sheet and, on X, makes it transient for the window's native
 * window. From then on the sheet's callbacks and the browser's changes are relayed back as open,
 * state, and finally handoff or close messages. closed_ stops further sends once the sheet has
 * closed, and handoff_ holds the link that the close message may carry.
 */
#include "app/portal/account_portal_host.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWebEngineView>
#include <QWindow>

#include <cstdint>
#include <iostream>

#include "app/ui/account_portal_navigation_policy.hpp"
#include "common/base/error.hpp"

namespace tarnel {

namespace {

namespace message = account_portal_message;

// Bounds of what the window may ask for.
constexpr std::size_t kURLLimit = 32 * 1024;
// 253 is the most characters a DNS name may have.
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kLanguageLimit = 16;
constexpr int kCoordinateLimit = 1'000'000;
constexpr int kSizeLimit = 100'000;

// Throws invalid_argument when the string is too long; receive catches it and quits.
std::string limited(const json::ObjectReader& reader, std::string_view key, std::size_t limit) {
    std::string text = reader.string(key);
    if (text.size() > limit) throw std::invalid_argument(std::string(key) + " is too long");
    return text;
}

// Both bounds are inclusive; a missing or non-integer value is left to the reader to reject.
int bounded(const json::ObjectReader& reader, std::string_view key, int least, int most) {
    const auto value = reader.integer<int>(key);
    if (value < least || value > most) throw std::invalid_argument(std::string(key) + " is out of range");
    return value;
}

}  // namespace

AccountPortalHost::AccountPortalHost(UniqueFd channel, std::function<AccountPortalViewFactory()> makeViews,
                                     QObject* parent)
    : QObject(parent), makeViews_(std::move(makeViews)) {
    // The channel is a child of the host and is deleted with it. A malformed message quits with
    // status 1; the window closing its end quits with status 0.
    channel_ = new AccountPortalChannel(std::move(channel), this);
    connect(channel_, &AccountPortalChannel::received, this, &AccountPortalHost::receive);
    connect(channel_, &AccountPortalChannel::malformed, this,
            [this](const std::string& reason) { quit("the window sent " + reason); });
    connect(channel_, &AccountPortalChannel::ended, this, [this] { quit({}); });
}

// The sheet has no parent, so the host deletes it; if it is already gone, the QPointer is null and
// the delete does nothing.
AccountPortalHost::~AccountPortalHost() { delete sheet_.data(); }

void AccountPortalHost::receive(const json::Value& received) {
    // Every exception, whether from the reader, the limits or present, ends the program with the
    // message named on standard error.
    try {
        const json::ObjectReader reader(received);
        const std::string kind = reader.string("kind");
        // A second present, or a place before present, falls through to the error below.
        if (kind == message::kPresent && !presented_) {
            present(reader);
        } else if (kind == message::kPlace && presented_) {
            place(reader);
        } else {
            throw std::invalid_argument("a message of an unknown kind or out of its order");
        }
    } catch (const std::exception& error) {
        quit("the window sent a message the portal does not take (" + errorMessage(error) + ")");
    }
}

void AccountPortalHost::present(const json::ObjectReader& reader) {
    const std::string url = limited(reader, "url", kURLLimit);
    if (AccountPortalNavigationPolicy::scheme(url) != "https") throw std::invalid_argument("url is no https URL");
    const std::string language = limited(reader, "language", kLanguageLimit);
    const std::string accountHost = limited(reader, "accountHost", kHostLimit);
    const auto transientFor = reader.integer<std::uint32_t>("transientFor");
    // Set only after every field has been read and checked; a present that fails checking quits
    // the program anyway.
    presented_ = true;

    const AccountPortalSheetServices services{
        accountHost,
        [this](const std::string& opened) {
            // URLs the sheet opens after it has closed are not sent.
            if (!closed_) channel_->send(json::Value{{"kind", std::string(message::kOpen)}, {"url", opened}});
        },
        makeViews_(),
    };
    auto* sheet = new AccountPortalSheet(
        url, language, [this](const std::string& link) { handoff_ = link; }, [this] { sheetClosed(); }, services);
    sheet_ = sheet;
    // A sheet of its own program blocks nothing there; the window blocks
    // itself while the sheet is open.
    sheet->setWindowModality(Qt::NonModal);
    // Only on X11 can the window's id be wrapped as a foreign window. The wrapper is parented to
    // the host so that it is deleted with it. winId() forces the sheet's native window, so
    // windowHandle() is not null.
    if (transientFor != 0 && QGuiApplication::platformName() == QStringLiteral("xcb")) {
        transientParent_ = QWindow::fromWinId(static_cast<WId>(transientFor));
        if (transientParent_ != nullptr) {
            static_cast<QObject*>(transientParent_)->setParent(this);
            sheet->winId();
            sheet->windowHandle()->setTransientParent(transientParent_);
        }
    }
    connect(&sheet->browser(), &AccountPortalBrowser::changed, this, &AccountPortalHost::sendState);
    // The object name is the one the engine's view factory sets; with another factory no view is
    // found and titles are not followed.
    if (auto* view = sheet->findChild<QWebEngineView*>("accountPortal.webView")) {
        connect(view, &QWebEngineView::titleChanged, this, &AccountPortalHost::sendState);
    }
}

void AccountPortalHost::place(const json::ObjectReader& reader) {
    // All four values are checked before the sheet is looked at, so a bad place quits the program
    // even after the sheet has closed.
    const QRect area(bounded(reader, "x", -kCoordinateLimit, kCoordinateLimit),
                     bounded(reader, "y", -kCoordinateLimit, kCoordinateLimit),
                     bounded(reader, "width", 1, kSizeLimit), bounded(reader, "height", 1, kSizeLimit));
    AccountPortalSheet* const sheet = sheet_.data();
    if (sheet == nullptr || closed_) return;
    sheet->setGeometry(area);
    // Only the first place shows, raises and activates the sheet; later ones just move it.
    if (!sheet->isVisible()) {
        sheet->show();
        sheet->raise();
        sheet->activateWindow();
    }
}

void AccountPortalHost::sendState() {
    AccountPortalSheet* const sheet = sheet_.data();
    if (sheet == nullptr || closed_) return;
    const AccountPortalBrowser& browser = sheet->browser();
    QString title;
    // Without the named view, the title is sent empty.
    if (auto* view = sheet->findChild<QWebEngineView*>("accountPortal.webView")) title = view->title();
    channel_->send(json::Value{{"kind", std::string(message::kState)},
                               {"url", browser.currentURL().value_or("")},
                               {"title", title.toStdString()},
                               {"loading", browser.isLoading()},
                               {"canGoBack", browser.canGoBack()}});
}

// The coordinator calls onClose, then onHandoff, on one turn of the event
// loop: the window is told on the next, once, with the handoff when there
// is one.
void AccountPortalHost::sheetClosed() {
    // The guard makes later calls do nothing, so the window is told only once.
    if (closed_) return;
    closed_ = true;
    if (AccountPortalSheet* const sheet = sheet_.data()) sheet->hide();
    QMetaObject::invokeMethod(
        this,
        [this] {
            channel_->send(handoff_ ? json::Value{{"kind", std::string(message::kHandoff)}, {"url", *handoff_}}
                                    : json::Value{{"kind", std::string(message::kClose)}});
        },
        Qt::QueuedConnection);
}

void AccountPortalHost::quit(const std::string& problem) {
    // An empty problem is a normal end with status 0. exit only makes the running exec return, so
    // this function and its caller still finish first.
    if (!problem.empty()) std::cerr << "Tarnel Direct Portal: " << problem << "\n";
    channel_->close();
    if (AccountPortalSheet* const sheet = sheet_.data()) sheet->hide();
    QCoreApplication::exit(problem.empty() ? 0 : 1);
}

}  // namespace tarnel
