/*
 * Builds the application's environment in two steps. production() fills an ApplicationComposition
 * with the installed deployment, the helper endpoint, a resolver, a clipboard reader, the root
 * key, the proxy runtime and a URL opener bound to the launcher. applicationEnvironment takes that
 * composition by value and moves its callables and strings into an AppEnvironment, beside the
 * settings, keychain, clock, sleeper and task pool. A single CurlHttpClient built from
 * composition.http serves the subscription fetch, the account calls and the health probes. main
 * calls prepareApplicationProcess before the QApplication exists and prepareApplicationObject
 * after it.
 */
#include "app/program/application_composition.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>

#include <filesystem>
#include <iostream>
#include <utility>

#include "app/catalog/signed_transport_manifest_verifier.hpp"
#include "app/http/curl_http_client.hpp"
#include "app/state/qsettings_store.hpp"
#include "app/tunnel/privileged_helper_installer.hpp"
#include "app/tunnel/startup_timing.hpp"
#include "app/ui/ui_style.hpp"
#include "platform/keychain/file_keychain.hpp"
#include "platform/user_directories.hpp"

namespace tarnel {

ApplicationComposition ApplicationComposition::production(std::vector<std::string> arguments,
                                                          std::shared_ptr<UserLauncher> launcher,
                                                          std::optional<UnprovenStart> unprovenStart) {
    ApplicationComposition composition;
    composition.deployment = DeploymentConfiguration::production();
    composition.helper = HelperEndpoint::production();
    composition.resolver = std::make_shared<SystemHostResolver>();
    // The clipboard is read only when the function is called, not when production() runs. An empty
    // clipboard gives nullopt rather than an empty string.
    composition.clipboardText = []() -> std::optional<std::string> {
        const QString text = QGuiApplication::clipboard()->text();
        if (text.isEmpty()) return std::nullopt;
        return text.toStdString();
    };
    composition.trustRootSPKI = SignedTransportManifestVerifier::trustRootSPKI();
    composition.proxyProcess = ProxyProcessSettings::production();
    // Through the launcher, never from this process: the opener and the
    // browser or mail application it starts hold none of the group.
    if (launcher) {
        // With a null launcher, openURL stays an empty function. A failed open is only logged, and
        // the caller gets no error.
        composition.openURL = [launcher](const std::string& url) {
            if (!launcher->openURL(url)) std::cerr << "Tarnel Direct: the link was not opened.\n";
        };
    }
    composition.arguments = std::move(arguments);
    composition.unprovenStart = unprovenStart;
    return composition;
}

UserLauncher::Programs ApplicationComposition::launcherPrograms() {
    UserLauncher::Programs programs;
    std::error_code error;
    // /proc/self/exe links to the running program. If it cannot be read, programs.portal keeps its
    // default value and the launcher gets no portal program beside the running one.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) programs.portal = program.parent_path() / "Tarnel Direct Portal";
    return programs;
}

AppEnvironment applicationEnvironment(ApplicationComposition composition) {
    AppEnvironment environment;
    environment.settings = std::make_shared<QSettingsStore>(QSettingsStore::defaultFile());
    environment.keychain = std::make_shared<FileKeychain>(UserDirectories::applicationSupport());
    environment.clock = AppEnvironment::systemClock();
    environment.sleeper = std::make_shared<QtTimerSleeper>();
    environment.pool = makeTaskPool();
    environment.useApplicationConnectServices(std::make_shared<PrivilegedHelperClient>(composition.helper));
    environment.unprovenStart = composition.unprovenStart;
    // The cause is copied into the lambda, so the thrown UnprovenStartError still carries it after
    // the composition is gone.
    if (const auto cause = composition.unprovenStart) {
        // The helper refuses this start, so it never gets an installer:
        // registering the helper again would only disturb the one that runs.
        environment.ensureHelper = [cause = *cause]() -> PrivilegedHelperIdentity { throw UnprovenStartError(cause); };
        // Nor does it run systemctl to learn whether a helper is installed:
        // the unit files and the socket's path tell it.
        environment.helperInstallation = [socketPath = composition.helper.socketPath] {
            return PrivilegedHelperInstaller::productionInstallationFromFiles(socketPath);
        };
    }
    environment.clipboardText = std::move(composition.clipboardText);
    environment.tailscaleSnapshot = [](const Uuid& attemptID, double deadlineUptime, std::stop_token stop) {
        return PrivilegedTunnelStartupTiming::timedTailscaleSnapshot(attemptID, deadlineUptime, stop);
    };
    environment.trustRootSPKI = std::move(composition.trustRootSPKI);
    // One HTTP layer for every request: it keeps nothing between requests.
    const auto http = std::make_shared<const CurlHttpClient>(composition.http);
    environment.fetchSubscription =
        AppEnvironment::subscriptionFetcher(http, environment.clock, environment.trustRootSPKI);
    environment.accountService = composition.deployment.accountService;
    environment.accountHttp = http;
    environment.openURL = std::move(composition.openURL);
    environment.arguments = std::move(composition.arguments);
    environment.environmentVariable = &AppEnvironment::processEnvironmentVariable;
    environment.proxyProcessSettings = std::move(composition.proxyProcess);
    // The probes take SystemClock::shared(), not environment.clock, and the allowed addresses are
    // copied from the same settings the HTTP client got.
    environment.tunnelHealthProbeServices = {composition.deployment.trafficChecks, std::move(composition.resolver),
                                             http, &SystemClock::shared(), composition.http.allowedAddresses};
    return environment;
}

void prepareApplicationProcess() {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
}

void prepareApplicationObject() { ui::prepareApplicationLook(); }

}  // namespace tarnel
