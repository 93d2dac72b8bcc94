/*
 * Parses the comma-separated fault list into a Faults value and narrows it to one server.
 * parseFaults splits the text on commas and takes the text before '=' as the name. It rejects
 * repeated or unknown names, and values given or missing contrary to the name. It then fills one
 * field per name through number and serverAddress. Every refusal throws std::invalid_argument that
 * quotes the fault's text. faultsFor applies once the configured server is known.
 */
#include "standins/sing-box/faults.hpp"

#include "standins/sing-box/socket_address.hpp"

#include <charconv>
#include <set>
#include <stdexcept>

namespace tarnel::standin {

namespace {

// One hour: the upper bound of every millisecond value.
constexpr int kMaximumMilliseconds = 3'600'000;

[[noreturn]] void refuse(std::string_view fault, std::string_view reason) {
    throw std::invalid_argument("\"" + std::string(fault) + "\": " + std::string(reason));
}

// Decimal digits only, no sign, within [0, maximum].
int number(std::string_view text, int maximum, std::string_view fault) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The first-digit test rejects a sign, which from_chars would accept for '-'. stop != end
    // rejects trailing text such as "12ms". An out-of-range int sets error.
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() || stop != end ||
        value > maximum) {
        refuse(fault, "expected a number from 0 to " + std::to_string(maximum));
    }
    return value;
}

// "HOST:PORT" with a numeric host (IPv6 in brackets) and a port from 1 to
// 65535, written back as standin::describe writes it.
std::string serverAddress(std::string_view text, std::string_view fault) {
    // The last colon splits off the port, so an IPv6 host's own colons stay in the host; e.g.
    // "[::1]:53" gives host "[::1]" and port "53".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) refuse(fault, "expected HOST:PORT");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string_view::npos) refuse(fault, "expected an IP address");
    } else if (host.find(':') != std::string_view::npos) {
        refuse(fault, "an IPv6 address goes in brackets");
    }
    const int port = number(text.substr(colon + 1), 65535, fault);
    const auto address = numericAddress(host, static_cast<std::uint16_t>(port));
    // Port 0 passes number and is refused only here.
    if (port == 0 || !address) refuse(fault, "expected an IP address and a port from 1 to 65535");
    // Written back in describe's form, so that faultsFor can compare it as text with the
    // configuration's server described the same way.
    return describe(*address);
}

}  // namespace

Faults faultsFor(const Faults& faults, const std::optional<std::string>& server) {
    // An unset onlyServer keeps every fault. A set one must equal server, and a configuration with
    // no server (nullopt) never matches.
    if (faults.onlyServer && faults.onlyServer != server) return Faults{};
    return faults;
}

Faults parseFaults(std::string_view text) {
    Faults faults;
    if (text.empty()) return faults;
    std::set<std::string, std::less<>> seen;
    std::size_t start = 0;
    // <= lets a trailing comma yield a last, empty fault, which is refused as unknown; e.g.
    // "exit=3," fails.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string_view fault = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;

        const std::size_t equals = fault.find('=');
        const std::string_view name = fault.substr(0, equals);
        const std::optional<std::string_view> value =
            equals == std::string_view::npos ? std::nullopt : std::optional(fault.substr(equals + 1));
        // Duplicates are matched by name alone, so "exit=1,exit=2" fails.
        if (!seen.emplace(name).second) refuse(fault, "a fault may be named once");

        const bool takesValue = name == "exit" || name == "interface-delay" || name == "listen-delay" ||
                                name == "only-server" || name == "without-tag";
        if (name != "exit" && name != "interface-delay" && name != "no-interface" && name != "second-interface" &&
            name != "ignore-sigterm" && name != "listen-delay" && name != "only-server" && name != "without-tag") {
            refuse(fault, "unknown fault");
        }
        if (takesValue != value.has_value()) refuse(fault, takesValue ? "needs a value" : "takes no value");

        if (name == "exit") {
            // "1@250" gives code 1 after 250 ms; without '@', substr(0, npos) is the whole value.
            const std::size_t at = value->find('@');
            faults.exitCode = number(value->substr(0, at), 255, fault);
            if (at != std::string_view::npos) {
                faults.exitAfterMilliseconds = number(value->substr(at + 1), kMaximumMilliseconds, fault);
            }
        } else if (name == "interface-delay") {
            faults.interfaceDelayMilliseconds = number(*value, kMaximumMilliseconds, fault);
        } else if (name == "listen-delay") {
            faults.listenDelayMilliseconds = number(*value, kMaximumMilliseconds, fault);
        } else if (name == "only-server") {
            faults.onlyServer = serverAddress(*value, fault);
        } else if (name == "without-tag") {
            if (value->empty()) refuse(fault, "needs a tag");
            faults.withoutTag = std::string(*value);
        } else if (name == "no-interface") {
            faults.noInterface = true;
        } else if (name == "second-interface") {
            faults.secondInterface = true;
        } else {
            // Only ignore-sigterm remains after the name check above.
            faults.ignoreTermination = true;
        }
    }
    // "interface-delay=0" leaves the field at its default, so the name's presence is checked
    // instead of the value.
    if (faults.noInterface && (seen.contains("interface-delay") || faults.secondInterface)) {
        throw std::invalid_argument("\"no-interface\" cannot be combined with other interface faults");
    }
    return faults;
}

}  // namespace tarnel::standin
