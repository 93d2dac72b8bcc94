#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/http_client_settings.hpp"
#include "app/state/app_environment.hpp"
#include "app/tunnel/deployment_configuration.hpp"
#include "app/tunnel/privileged_helper_client.hpp"
#include "app/tunnel/sing_box_process.hpp"
#include "app/tunnel/start_proof.hpp"
#include "app/tunnel/tunnel_health_probe.hpp"
#include "platform/user_launcher.hpp"

namespace tarnel {

// What the application's environment is made of where one run of the
// application differs from another: the installed application takes
// `production()`; the application-state driver of the end-to-end tests and
// the demo fills it from its settings, so that both run on the one
// composition below.
struct ApplicationComposition {
    // The traffic checks' endpoints and the account service.
    DeploymentConfiguration deployment;
    // Where the privileged helper answers.
    HelperEndpoint helper;
    // How every HTTP request of the application reaches its server (the
    // subscription fetch, the traffic checks' HTTPS check, the account
    // portal's calls): the CA file, address and connect pins, and the
    // addresses test builds may reach. Its allowed addresses are the traffic
    // checks' TCP targets' too.
    HttpClientSettings http;
    // Resolves the DNS check's names.
    std::shared_ptr<const HostResolver> resolver;
    // The text on the clipboard; empty: never any.
    std::function<std::optional<std::string>()> clipboardText;
    // The root key of signed route lists (DER SubjectPublicKeyInfo).
    std::optional<std::string> trustRootSPKI;
    // What the proxy-mode runtime runs from.
    ProxyProcessSettings proxyProcess;
    // Opens a URL with the system's handler; empty: nothing opens.
    std::function<void(const std::string& url)> openURL;
    // The process's arguments, the program's name first.
    std::vector<std::string> arguments;
    // Why the helper refuses this start (judgeThisStart); none when it
    // serves it.
    std::optional<UnprovenStart> unprovenStart;

    // The installed application's: the production deployment, the installed
    // helper, the system's certificates and resolver, the desktop's clipboard
    // (a QGuiApplication must exist when it is used), URLs opened through
    // `launcher` (none: nothing opens), the running bundle's root key and
    // runtime, and what its start proved.
    [[nodiscard]] static ApplicationComposition production(std::vector<std::string> arguments,
                                                           std::shared_ptr<UserLauncher> launcher,
                                                           std::optional<UnprovenStart> unprovenStart);

    // What the application's launcher starts: the account portal's program
    // beside the running program ("Tarnel Direct Portal" in the bundle's
    // Contents/MacOS) and the desktop's opener, /usr/bin/xdg-open.
    [[nodiscard]] static UserLauncher::Programs launcherPrograms();
};

// The application's environment over `composition`: the user's settings file
// and file keychain (in the XDG directories of the process's environment),
// the system clock, a timer sleeper, a task pool, the helper client with the
// Connect services around it (for a start the helper refuses, no installer:
// what would ask for one fails with the start's notice), the timed Tailscale
// snapshot, the subscription fetch verifying against the root key, and the
// traffic checks.
[[nodiscard]] AppEnvironment applicationEnvironment(ApplicationComposition composition);

// Call before the QApplication is made. Nothing of the window then
// generates code in the application's process, which the helper's check of
// the code mapped into it refuses (docs/decisions.md, "Code that no file
// holds"): Qt's GL integration on X is off, so that no OpenGL driver writes
// its dispatch stubs into it and the window draws with Qt's raster engine,
// and QRegularExpression matches without PCRE2's compiler. Set over
// whatever the environment says.
void prepareApplicationProcess();

// ui::prepareApplicationLook.
void prepareApplicationObject();

}  // namespace tarnel
