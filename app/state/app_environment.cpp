/*
 * Builds the default services behind AppEnvironment: a pause jitter drawn from the system random
 * device, the system clock behind a shared pointer that owns nothing, a lookup of the process
 * environment, the Connect services bound to one helper client, and a subscription fetch. The
 * fetch closure holds the HTTP client and the clock alongside the fetcher, because the fetcher
 * refers to both and must not outlive them.
 */
#include "app/state/app_environment.hpp"

#include <cstdlib>
#include <random>
#include <utility>

#include "app/tunnel/competing_vpn_detector.hpp"
#include "app/tunnel/privileged_helper_installer.hpp"

namespace tarnel {

int AppEnvironment::uniformFailoverPauseJitter() {
    std::random_device source;
    // The bounds are inclusive, so there are 401 possible values, from 0 to 400 ms; a new
    // random_device is opened on every call.
    return std::uniform_int_distribution<int>(0, 400)(source);
}

void AppEnvironment::useApplicationConnectServices(std::shared_ptr<const PrivilegedHelperClient> client) {
    helper = client;
    networkConnectionList = [] { return CompetingVPNDetector::networkConnectionList(); };
    // Each closure holds its own copy of the shared client, so the client lives as long as the
    // environment's functions do; a new installer is built on each call.
    ensureHelper = [client] { return PrivilegedHelperInstaller::forApplication(*client).ensureHelper(); };
    // This closure moves `client` in, so it must come after the copy captured on the line above.
    helperInstallation = [client = std::move(client)] {
        return PrivilegedHelperInstaller::forApplication(*client).installation();
    };
}

std::shared_ptr<const Clock> AppEnvironment::systemClock() {
    // The aliasing constructor with an empty owner gives a pointer with no control block, so
    // SystemClock::shared() must outlive every holder.
    return {std::shared_ptr<const Clock>(), &SystemClock::shared()};
}

std::optional<std::string> AppEnvironment::processEnvironmentVariable(std::string_view name) {
    // getenv needs a null-terminated name, so the view is copied into a string first.
    const char* const value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

AppEnvironment::SubscriptionFetch AppEnvironment::subscriptionFetcher(std::shared_ptr<const HttpClient> http,
                                                                    std::shared_ptr<const Clock> clock,
                                                                    std::optional<std::string> trustRootSPKI,
                                                                    ManifestSleeper sleeper) {
    // The fetcher refers to the HTTP layer and the clock, which the function owns.
    auto fetcher = std::make_shared<const SubscriptionFetcher>(*http, std::move(sleeper), *clock, std::move(trustRootSPKI));
    // Capturing `http` and `clock` keeps the objects that the fetcher refers to alive for as long
    // as the closure exists.
    return [http = std::move(http), clock = std::move(clock), fetcher = std::move(fetcher)](
               const SubscriptionFetchRequest& request, std::stop_token stop) {
        return fetcher->fetchSubscriptionText(request.url, request.signedOnly, request.origins, request.savedRevision,
                                              request.savedFloor, std::move(stop));
    };
}

}  // namespace tarnel
