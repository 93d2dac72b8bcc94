/*
 * Runs three traffic checks at once and times each one: a TCP connect to a fixed route address, a
 * TCP connect to a fresh random name under a wildcard DNS domain, and an HTTPS request to a trace
 * host. Every wait polls an eventfd beside its sockets, in slices of at most 0.25 s. A
 * stop_callback signals that eventfd, so a requested stop ends any wait early. Name lookups run on
 * detached threads that share a heap-held result with the waiter. The HTTPS check pins requests to
 * each resolved address and races them. Any exception inside a check counts as a failed check.
 */
#include "app/tunnel/tunnel_health_probe.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "app/http/curl_http_client.hpp"
#include "common/base/ascii.hpp"
#include "common/base/error.hpp"
#include "common/base/ip_literal.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/url.hpp"
#include "common/base/uuid.hpp"
#include "common/process/child_process.hpp"
#include "platform/host_resolution.hpp"
#include "platform/network_interfaces.hpp"

namespace tarnel {

namespace {

#if defined(TARNEL_HTTP_ADDRESS_GUARD)
// When true, connectAny asks guard_ about every target before a socket is made.
constexpr bool kGuarded = true;
#else
constexpr bool kGuarded = false;
#endif

// The longest single poll of a wait; the waits also end at once on events.
constexpr double kWaitSlice = 0.25;

// A time-out that is not a finite number (NaN, infinity) takes the floor too:
// no check may wait without a bound.
double flooredTimeout(double seconds) {
    // NaN, infinity and any value at or below kTimeoutFloor all become kTimeoutFloor; a larger
    // finite value stays as given.
    return std::isfinite(seconds) && seconds > TunnelHealthProbe::kTimeoutFloor ? seconds
                                                                                : TunnelHealthProbe::kTimeoutFloor;
}

void signalDescriptor(int descriptor) noexcept {
    const std::uint64_t one = 1;
    // The write adds one to the eventfd counter and turns it readable. A failed write is ignored,
    // since the non-blocking descriptor then already holds a count.
    [[maybe_unused]] const auto ignored = ::write(descriptor, &one, sizeof one);
}

UniqueFd newEventDescriptor() {
    // Non-blocking, so the stop callback's write can never block the thread that requests the
    // stop.
    UniqueFd descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!descriptor) throw SystemError("eventfd", errno);
    return descriptor;
}

// A descriptor that turns readable once a stop is requested, so that every
// wait of a check can poll it beside what it waits for.
class StopDescriptor {
public:
    // descriptor_ is declared before callback_. The descriptor therefore exists when a stop that
    // was already requested runs the callback at construction, and it outlives the callback at
    // destruction.
    explicit StopDescriptor(const std::stop_token& stop)
        : descriptor_(newEventDescriptor()), callback_(stop, Signal{descriptor_.get()}) {}
    [[nodiscard]] int get() const noexcept { return descriptor_.get(); }

private:
    struct Signal {
        int descriptor;
        void operator()() const noexcept { signalDescriptor(descriptor); }
    };
    UniqueFd descriptor_;
    std::stop_callback<Signal> callback_;
};

enum class Wake { ready, stopped, deadline };

// Waits until one of `watched` is ready, the stop descriptor turns readable,
// or `deadline` passes on the clock; `watched` holds the events that came.
Wake waitUntil(std::vector<pollfd>& watched, int stopDescriptor, double deadline, const Clock& clock) {
    // Stays deadline when no slice reports a wake.
    Wake wake = Wake::deadline;
    std::vector<pollfd> descriptors = watched;
    // The stop descriptor goes last, so back() is always it and the copy below leaves it out.
    descriptors.push_back({stopDescriptor, POLLIN, 0});
    waitInSlices(deadline - clock.uptime(), clock, kWaitSlice, [&](int milliseconds) {
        for (auto& descriptor : descriptors) descriptor.revents = 0;
        // A slice with no event, or a failed poll, reports no wake for that slice.
        if (::poll(descriptors.data(), descriptors.size(), milliseconds) <= 0) return false;
        // The stop is tested first, so it wins even when a watched descriptor is ready in the same
        // poll.
        if (descriptors.back().revents != 0) {
            wake = Wake::stopped;
            return true;
        }
        // The returned events are copied back in the caller's order, so the indices match its own
        // vector.
        std::copy(descriptors.begin(), descriptors.end() - 1, watched.begin());
        wake = Wake::ready;
        return true;
    });
    return wake;
}

HttpAddressGuard guardFor(const std::vector<std::string>& allowedAddresses) {
    HttpClientSettings settings;
    settings.allowedAddresses = allowedAddresses;
    return HttpAddressGuard(settings);
}

}  // namespace

std::vector<std::string> SystemHostResolver::resolve(const std::string& host) const {
    std::vector<std::string> addresses;
    // A failed resolution counts as no answers. Repeated addresses are kept once, in first-seen
    // order.
    for (const auto& answer : resolveWithSystem(host).value_or(std::vector<sockaddr_storage>{})) {
        auto text = NetworkInterfaces::numericHostText(reinterpret_cast<const sockaddr*>(&answer));
        if (text && std::find(addresses.begin(), addresses.end(), *text) == addresses.end()) {
            addresses.push_back(std::move(*text));
        }
    }
    return addresses;
}

TunnelHealthProbe::TunnelHealthProbe(Services services, double timeout)
    : timeoutSeconds(timeout), services_(std::move(services)), guard_(guardFor(services_.allowedAddresses)) {
    // The clock is a raw pointer and the others are shared pointers; a probe without any of them
    // cannot be built.
    if (!services_.resolver || !services_.http || services_.clock == nullptr) {
        throw std::invalid_argument("traffic checks need a resolver, an HTTP layer and a clock");
    }
}

TunnelHealthProbe TunnelHealthProbe::forApplication() {
    Services services;
    services.endpoints = DeploymentConfiguration::production().trafficChecks;
    services.resolver = std::make_shared<SystemHostResolver>();
    services.http = std::make_shared<CurlHttpClient>();
    return TunnelHealthProbe(std::move(services), kApplicationTimeout);
}

TunnelHealthProbe::Result TunnelHealthProbe::run(std::optional<double> timeout, std::stop_token stop) const {
    // A per-run timeout replaces timeoutSeconds, and both go through the same floor.
    const double limit = flooredTimeout(timeout.value_or(timeoutSeconds));
    const Clock& clock = *services_.clock;
    const auto& endpoints = services_.endpoints;
    const auto timed = [&clock](TunnelHealthCheck& outcome, const auto& check) {
        const double start = clock.uptime();
        outcome.succeeded = check();
        outcome.durationSeconds = clock.uptime() - start;
    };

    Result result;
    const auto ipRoute = [&] {
        timed(result[0], [&] { return tcpConnects(endpoints.ipRouteAddress, limit, endpoints.ipRoutePort, stop); });
    };
    const auto dns = [&] {
        // A fresh lowercase UUID label per run means no cached answer can satisfy the lookup; the
        // name becomes "<uuid>.1-1-1-1.<wildcard domain>".
        std::string host = Uuid::random().text();
        std::transform(host.begin(), host.end(), host.begin(), ascii::lower);
        host += ".1-1-1-1." + endpoints.wildcardDNSDomain;
        timed(result[1], [&] { return tcpConnects(host, limit, endpoints.wildcardDNSPort, stop); });
    };
    {
        // A check whose thread cannot be made stays failed, with no duration.
        std::optional<std::jthread> ipRouteThread;
        std::optional<std::jthread> dnsThread;
        ignoringFailure([&] { ipRouteThread.emplace(ipRoute); });
        ignoringFailure([&] { dnsThread.emplace(dns); });
        // The HTTPS check runs on the calling thread while the two others run. Leaving the block
        // joins both threads, so `result` is complete before it is returned.
        timed(result[2], [&] { return httpsCheck(limit, stop); });
    }
    return result;
}

std::vector<std::string> TunnelHealthProbe::failedCheckNames(const Result& checks) {
    std::vector<std::string> names;
    for (std::size_t index = 0; index < checks.size(); ++index) {
        // Names come in index order from kCheckNames.
        if (!checks[index].succeeded) names.emplace_back(kCheckNames[index]);
    }
    return names;
}

std::string TunnelHealthProbe::failedCheckList(const Result& checks) {
    std::string text;
    // Two failed checks named A and B give "A, B"; with no failure the text is empty.
    for (const std::string& name : failedCheckNames(checks)) text += (text.empty() ? "" : ", ") + name;
    return text;
}

bool TunnelHealthProbe::tcpConnects(const std::string& host, double timeout, std::uint16_t port,
                                    std::stop_token stop) const {
    const Clock& clock = *services_.clock;
    try {
        // One deadline covers every round of lookups and connects.
        const double deadline = clock.uptime() + flooredTimeout(timeout);
        const StopDescriptor stopDescriptor(stop);
        for (;;) {
            const double roundStart = clock.uptime();
            Attempt attempt = Attempt::waiting;
            if (isIPLiteral(host)) {
                attempt = connectAny({host}, port, deadline, stopDescriptor.get());
            } else {
                const auto answer = resolveWithin(host, deadline, stopDescriptor.get());
                // A lookup cut short by stop or deadline fails the check. An empty answer leaves
                // the round waiting, so it is tried again.
                if (!answer) return false;
                if (!answer->empty()) attempt = connectAny(*answer, port, deadline, stopDescriptor.get());
            }
            // connected gives true and failed gives false; only waiting goes on to another round.
            if (attempt != Attempt::waiting) return attempt == Attempt::connected;
            // Waiting: the next try 0.25 s after this one began, until the deadline.
            std::vector<pollfd> nothing;
            // A round that began at 10.0 s tries again at 10.25 s, or at the deadline if that
            // comes sooner.
            const double next = std::min(roundStart + kRetryInterval, deadline);
            if (waitUntil(nothing, stopDescriptor.get(), next, clock) == Wake::stopped) return false;
            if (!(clock.uptime() < deadline)) return false;
        }
    } catch (...) {
        return false;
    }
}

TunnelHealthProbe::Attempt TunnelHealthProbe::connectAny(const std::vector<std::string>& addresses,
                                                         std::uint16_t port, double deadline,
                                                         int stopDescriptor) const {
    std::vector<IPSocketAddress> targets;
    for (const auto& text : addresses) {
        // Text that does not parse as an address is skipped, not failed.
        const auto target = ipSocketAddress(text, port);
        if (!target) continue;
        // Test builds: an address the test did not allow fails the check
        // before any packet leaves.
        if (kGuarded && !guard_.mayConnect(reinterpret_cast<const sockaddr*>(&target->address), target->length)) {
            // A single disallowed address fails the whole attempt, even when other addresses are
            // allowed.
            return Attempt::failed;
        }
        targets.push_back(*target);
    }
    std::vector<UniqueFd> pending;
    for (const auto& [address, length] : targets) {
        UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Running out of sockets fails the attempt instead of waiting.
        if (!socket) return Attempt::failed;
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return Attempt::connected;
        }
        // Refused, unreachable and the like leave this address waiting.
        if (errno == EINPROGRESS) pending.push_back(std::move(socket));
    }
    while (!pending.empty()) {
        std::vector<pollfd> watched;
        for (const auto& socket : pending) watched.push_back({socket.get(), POLLOUT, 0});
        // A stop or the deadline during the connects fails the attempt outright.
        if (waitUntil(watched, stopDescriptor, deadline, *services_.clock) != Wake::ready) return Attempt::failed;
        // Walking backwards lets an erase leave the indices still to visit unchanged.
        for (std::size_t index = watched.size(); index-- > 0;) {
            if (watched[index].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            // A writable socket with SO_ERROR 0 has connected; any other socket that reported is
            // dropped.
            if (::getsockopt(pending[index].get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                return Attempt::connected;
            }
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    // Every connect failed without a stop or timeout, so the caller may retry after its interval.
    return Attempt::waiting;
}

std::optional<std::vector<std::string>> TunnelHealthProbe::resolveWithin(const std::string& host, double deadline,
                                                                         int stopDescriptor) const {
    // Shared with the worker, which may outlive this call (and the probe).
    struct Lookup {
        std::mutex mutex;
        std::vector<std::string> answer;
        UniqueFd done = newEventDescriptor();
    };
    // The thread holds its own reference, so the Lookup stays valid after this call returns on a
    // stop or deadline.
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, resolver = services_.resolver, host] {
        std::vector<std::string> answer;
        // A throwing resolver gives an empty answer, which still signals completion.
        ignoringFailure([&] { answer = resolver->resolve(host); });
        const std::lock_guard lock(lookup->mutex);
        lookup->answer = std::move(answer);
        signalDescriptor(lookup->done.get());
    }).detach();

    std::vector<pollfd> watched{{lookup->done.get(), POLLIN, 0}};
    // On a stop or deadline the detached thread is left running, and it later writes into its own
    // Lookup.
    if (waitUntil(watched, stopDescriptor, deadline, *services_.clock) != Wake::ready) return std::nullopt;
    const std::lock_guard lock(lookup->mutex);
    // Read under the mutex, pairing with the worker's write.
    return lookup->answer;
}

bool TunnelHealthProbe::httpsCheck(double timeout, const std::stop_token& stop) const {
    const Clock& clock = *services_.clock;
    const auto& endpoints = services_.endpoints;
    try {
        // No floor is applied here; run already passes a floored limit.
        const double deadline = clock.uptime() + timeout;
        // One lookup; its failure, or an answer without an address, fails the
        // check at once.
        std::vector<std::string> addresses;
        if (isIPLiteral(endpoints.traceHost)) {
            addresses.push_back(endpoints.traceHost);
        } else {
            const StopDescriptor stopDescriptor(stop);
            const auto answer = resolveWithin(endpoints.traceHost, deadline, stopDescriptor.get());
            if (!answer) return false;
            for (const std::string& text : *answer) {
                // Entries that are not IP literals, and repeats, are dropped before any request is
                // made.
                if (isIPLiteral(text) && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                    addresses.push_back(text);
                }
            }
            if (addresses.empty()) return false;
        }

        const std::string url = traceProbeURL(endpoints.traceHost, Uuid::random());
        if (!UrlComponents::parse(url)) return false;
        // With one address the request runs on this thread and no race is set up.
        if (addresses.size() == 1) return traceAnswers(url, addresses.front(), deadline, stop);

        // Every address at once, each request pinned to its own; the first
        // that passes ends the others.
        std::stop_source race;
        // Forwards the caller's stop into the race, so a stop ends every pending attempt.
        const std::stop_callback forward(stop, [&race] { race.request_stop(); });
        std::atomic<bool> passed = false;
        {
            // The jthreads join when this block ends. Their lambdas watch race, not their own
            // tokens, so the losing attempts end through race.request_stop.
            std::vector<std::jthread> attempts;
            // An address whose thread cannot be made is not tried.
            for (const std::string& address : addresses) {
                ignoringFailure([&] {
                    attempts.emplace_back([&, address] {
                        if (traceAnswers(url, address, deadline, race.get_token())) {
                            passed = true;
                            race.request_stop();
                        }
                    });
                });
            }
        }
        // Read only after every attempt thread has joined.
        return passed;
    } catch (...) {
        return false;
    }
}

bool TunnelHealthProbe::traceAnswers(const std::string& url, const std::string& address, double deadline,
                                     const std::stop_token& stop) const {
    const auto& endpoints = services_.endpoints;
    try {
        HttpRequest request;
        request.url = url;
        // Requests for the trace host on port 443 connect to `address` on tracePort instead of
        // doing their own lookup.
        request.connectPins = {{endpoints.traceHost, 443, address, endpoints.tracePort}};
        request.followRedirects = false;
        // No status is 0: every answer ends once its head is in, its body unread.
        request.bodyOnlyForStatus = 0;
        // The remaining share of the shared deadline. A zero, negative or NaN remainder fails
        // without sending anything.
        request.timeoutSeconds = deadline - services_.clock->uptime();
        if (!(request.timeoutSeconds > 0.0)) return false;
        const HttpResponse response = services_.http->perform(request, stop);
        // Redirects are not followed, so any 2xx or 3xx head counts as the trace host answering.
        return response.status >= 200 && response.status <= 399;
    } catch (...) {
        return false;
    }
}

}  // namespace tarnel
