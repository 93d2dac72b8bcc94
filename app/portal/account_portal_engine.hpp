#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/account_portal_sheet.hpp"

class QWebEngineProfile;

namespace tarnel {

// The web engine behind the account portal sheet, in the portal's own
// program: one named, persistent profile per process, and the views made on
// it. The program is started for one presentation and ends with it, and its
// engine (its browser side, zygotes and renderers) with it.
struct AccountPortalEngineSettings {
    // The profile's name.
    static constexpr const char* kProfileName = "TarnelDirectPortal";

    // Where the profile keeps its cookies, storage and cache.
    std::filesystem::path storageDirectory;
    // Appended to the engine's own user agent after a space:
    // accountPortalUserAgentProduct of the running bundle.
    std::string userAgentProduct;

    // The user's data directory ("AccountPortal" in Application Support) and
    // the running bundle's version.
    [[nodiscard]] static AccountPortalEngineSettings production();
};

// "TarnelDirect/" + the CFBundleShortVersionString of the information
// property list at `infoPlist`, or "TarnelDirect/unknown" when there is no
// property list, the entry is missing or not a string, or it holds a
// character that a header may not carry.
[[nodiscard]] std::string accountPortalUserAgentProduct(const std::optional<std::filesystem::path>& infoPlist);

// Call before the QApplication is made: the engine's views draw with Qt
// Quick's software renderer, over which Chromium composites in software
// (the engine adds --disable-gpu itself), and Qt's GL integration on X is
// off, so no OpenGL driver is loaded. Set over whatever the environment
// says. Chromium cannot keep its sandbox in a process of root's; the
// program runs without it only there (QTWEBENGINE_DISABLE_SANDBOX when the
// real or effective user is root, and never otherwise).
void prepareAccountPortalEngine();

// The process's portal profile, made on the first call with `settings`
// (later calls give the same profile and ignore theirs) until
// endAccountPortalProfile. Pages may open windows from scripts, every
// unknown scheme a page navigates to is put to the navigation policy, and
// persistent cookies are kept.
[[nodiscard]] QWebEngineProfile& accountPortalProfile(const AccountPortalEngineSettings& settings);

// Deletes the profile, once every view on it is gone and before the
// QApplication ends. The engine then closes the profile's cookie store and
// its last writes finish before the engine shuts down; a profile left to
// the QApplication's end outlives the engine's shutdown, and cookies it took
// just before are lost.
void endAccountPortalProfile();

// Makes the sheet's views on `profile`: a QWebEngineView whose page puts
// every navigation to the sheet's coordinator, never opens a second window
// and refuses every certificate error.
[[nodiscard]] AccountPortalViewFactory accountPortalEngineViews(QWebEngineProfile& profile);

}  // namespace tarnel
