/*
 * Builds the Qt WebEngine side of the account portal. prepareAccountPortalEngine fixes the
 * environment and the graphics API and must run before the QApplication exists.
 * accountPortalProfile then makes one process-wide profile, which endAccountPortalProfile deletes.
 * The factory from accountPortalEngineViews makes each view with an EnginePage, which puts every
 * navigation, new-window request and load change to the sheet's coordinator. An EngineView adapts
 * that view to the AccountPortalWebView interface the sheet drives.
 */
#include "app/portal/account_portal_engine.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineCertificateError>
#include <QWebEngineHistory>
#include <QWebEngineHttpRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

#include <algorithm>

#include "platform/info_plist.hpp"
#include "platform/user_directories.hpp"

namespace tarnel {

namespace {

constexpr std::string_view kUserAgentProductName = "TarnelDirect/";
constexpr std::string_view kUnknownVersion = "unknown";
constexpr std::string_view kVersionInfoKey = "CFBundleShortVersionString";

// The path goes through std::string, which holds the path's native narrow encoding.
QString qtString(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Puts every navigation of the view to the sheet's coordinator.
class EnginePage final : public QWebEnginePage {
public:
    EnginePage(QWebEngineProfile& profile, AccountPortalCoordinator& coordinator, QObject* parent)
        : QWebEnginePage(&profile, parent), coordinator_(&coordinator) {
        // The signal gives a const reference and rejectCertificate is not const, so a copy is
        // rejected; no certificate error is ever accepted.
        connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
            QWebEngineCertificateError refused = error;
            refused.rejectCertificate();
        });
        // A new window is never made (the request is never opened in a
        // page); its URL is loaded in this view instead.
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            // Once the coordinator is gone, the QPointer is null and the request is dropped.
            if (coordinator_) coordinator_->newWindowRequested(request.requestedUrl().toEncoded().toStdString());
        });
        // Both the start and the end of a load tell the coordinator, so it sees loading turn on
        // and off.
        connect(this, &QWebEnginePage::loadStarted, this, &EnginePage::changed);
        connect(this, &QWebEnginePage::loadFinished, this, &EnginePage::changed);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        // The navigation type is ignored. Without a coordinator, every navigation is refused.
        return coordinator_ && coordinator_->acceptNavigation(url.toEncoded().toStdString(), isMainFrame);
    }

private:
    void changed() {
        if (coordinator_) coordinator_->viewChanged();
    }

    QPointer<AccountPortalCoordinator> coordinator_;
};

// The sheet's side of an engine view; lives as long as the view.
class EngineView final : public QObject, public AccountPortalWebView {
public:
    // As a child of the view, it is deleted with the view, so view_ never dangles while this
    // object exists.
    explicit EngineView(QWebEngineView& view) : QObject(&view), view_(view) {}

    QWidget* widget() override { return &view_; }
    bool canGoBack() const override { return view_.history()->canGoBack(); }
    bool isLoading() const override { return view_.page()->isLoading(); }
    std::string url() const override { return view_.url().toEncoded().toStdString(); }

    void load(const std::string& url, bool bypassingCaches) override {
        // StrictMode parses the already-encoded text as is; a URL that fails gives an invalid QUrl
        // to load.
        QWebEngineHttpRequest request(QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode));
        if (bypassingCaches) {
            request.setHeader("Cache-Control", "no-cache");
            request.setHeader("Pragma", "no-cache");
        }
        view_.load(request);
    }
    void goBack() override { view_.back(); }
    void reload() override { view_.reload(); }
    void stop() override { view_.stop(); }

private:
    QWebEngineView& view_;
};

}  // namespace

AccountPortalEngineSettings AccountPortalEngineSettings::production() {
    return {UserDirectories::applicationSupport() / "AccountPortal",
            accountPortalUserAgentProduct(info_plist::mainBundlePath())};
}

std::string accountPortalUserAgentProduct(const std::optional<std::filesystem::path>& infoPlist) {
    std::optional<std::string> version;
    if (infoPlist) version = info_plist::string(*infoPlist, kVersionInfoKey);
    // Any control byte (below 0x20, or 0x7f) makes the version unusable, so "1.2\n" gives
    // "TarnelDirect/unknown"; bytes from 0x80 up are kept.
    const bool usable = version && std::none_of(version->begin(), version->end(), [](char c) {
                            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                        });
    return std::string(kUserAgentProductName) + (usable ? *version : std::string(kUnknownVersion));
}

void prepareAccountPortalEngine() {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    if (::getuid() == 0 || ::geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    } else {
        // Unset when not root, so a value inherited from the environment cannot turn the sandbox
        // off.
        qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    }
    // Ahead of QT_QUICK_BACKEND, which it overrides.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

namespace {
QWebEngineProfile* portalProfile = nullptr;
}  // namespace

QWebEngineProfile& accountPortalProfile(const AccountPortalEngineSettings& settings) {
    // Made with new and no parent, so nothing but endAccountPortalProfile deletes it; settings
    // passed to later calls are ignored.
    if (portalProfile == nullptr) {
        auto* made = new QWebEngineProfile(QString::fromLatin1(AccountPortalEngineSettings::kProfileName));
        made->setPersistentStoragePath(qtString(settings.storageDirectory / "Storage"));
        made->setCachePath(qtString(settings.storageDirectory / "Cache"));
        made->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        // The product is appended to the engine's default agent, after a space.
        made->setHttpUserAgent(made->httpUserAgent() + " " + QString::fromStdString(settings.userAgentProduct));
        QWebEngineSettings* pages = made->settings();
        // Script-opened windows end up in newWindowRequested, where their URL loads in the same
        // view.
        pages->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
        // The engine asks the page about an unknown scheme only as far as
        // this policy lets it, and opens what the page accepts itself: every
        // such navigation must reach the page, which accepts none.
        pages->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
        portalProfile = made;
    }
    return *portalProfile;
}

void endAccountPortalProfile() {
    // Deleting a null pointer does nothing, so a second call, or a call before any profile exists,
    // has no effect.
    delete portalProfile;
    portalProfile = nullptr;
}

AccountPortalViewFactory accountPortalEngineViews(QWebEngineProfile& profile) {
    // The profile is captured by reference and must outlive every call to the factory. The page
    // and the EngineView are both children of the view, so they go when the view's parent deletes
    // it.
    return [&profile](AccountPortalCoordinator& coordinator, QWidget* parent) -> AccountPortalWebView* {
        auto* view = new QWebEngineView(parent);
        view->setObjectName("accountPortal.webView");
        view->setPage(new EnginePage(profile, coordinator, view));
        return new EngineView(*view);
    };
}

}  // namespace tarnel
