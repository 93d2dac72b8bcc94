// runtime-server: the far end of the real sing-box runtime, for the
// end-to-end tests and the demo (see runtime_server_config.hpp).
//
//   runtime-server configure KIND DIRECTORY --certificate PEM --key PEM [--endpoint ADDRESS]
//       writes DIRECTORY/server.json, the configuration of a real sing-box
//       server whose inbound accepts the route record of KIND (a transport's
//       raw value, "trojan"), and DIRECTORY/route.json, that record in its
//       stored form. The server runs in the server's namespace with
//       `sing-box run -c DIRECTORY/server.json`. PEM is the certificate for
//       the record's server name ("<KIND>.tarnel.test") and its key.
//   runtime-server resolve --listen ADDRESS:PORT --answer A.B.C.D [--record NAME=E.F.G.H] [--log FILE]
//       a resolver on ADDRESS:PORT over TCP (two-byte lengths) and UDP that
//       answers every A question with A.B.C.D, but NAME's (in any letter
//       case) with E.F.G.H: a name that only this resolver knows; it writes
//       "runtime-server: ready" once both listen, and appends "<tcp|udp>
//       <name> from <address>" to FILE for each question. Runs until SIGTERM
//       or SIGINT; refuses (exit 2) in the machine's own network namespace.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/ascii.hpp"
#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"
#include "platform/network_isolation.hpp"
#include "standins/runtime-server/runtime_server_config.hpp"
#include "standins/sing-box/dns_answer.hpp"
#include "standins/sing-box/socket_address.hpp"

namespace tarnel::standin {
namespace {

constexpr int kUsage = 2;
// What a command returns for arguments it cannot read: the usage is shown.
constexpr std::optional<int> kMisused = std::nullopt;
constexpr const char* kUsageText =
    "usage: runtime-server configure KIND DIRECTORY --certificate PEM --key PEM [--endpoint ADDRESS]\n"
    "       runtime-server resolve --listen ADDRESS:PORT --answer A.B.C.D [--record NAME=E.F.G.H] [--log FILE]\n";

// "--name value" pairs; nothing when a name repeats, lacks its value or is
// not one of `names`.
std::optional<std::map<std::string, std::string>> optionsOf(const std::vector<std::string>& words,
                                                            const std::vector<std::string>& names) {
    std::map<std::string, std::string> values;
    if (words.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        if (std::find(names.begin(), names.end(), words[i]) == names.end()) return std::nullopt;
        if (!values.emplace(words[i], words[i + 1]).second) return std::nullopt;
    }
    return values;
}

std::optional<int> configure(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return kMisused;
    const auto transport = routeTransportFromRawValue(arguments[0]);
    const auto options = optionsOf({arguments.begin() + 2, arguments.end()}, {"--certificate", "--key", "--endpoint"});
    if (!transport || !options || !options->contains("--certificate") || !options->contains("--key")) return kMisused;
    const std::filesystem::path directory = arguments[1];
    RuntimeServerConfig::Surroundings surroundings;
    surroundings.certificate = std::filesystem::absolute(options->at("--certificate"));
    surroundings.key = std::filesystem::absolute(options->at("--key"));
    const auto endpoint = options->find("--endpoint");
    const RouteNode route = RuntimeServerConfig::route(
        *transport, endpoint == options->end() ? RuntimeServerConfig::kEndpoint : std::string_view(endpoint->second));
    std::filesystem::create_directories(directory);
    files::writeAtomically(directory / "server.json", RuntimeServerConfig::configuration(route, surroundings), 0600);
    files::writeAtomically(directory / "route.json", json::writePretty(route.toJson()), 0600);
    return 0;
}

// What the resolver answers: one address for every name, another for the
// one name it alone knows.
struct Answers {
    in_addr every{};
    std::optional<std::pair<std::string, in_addr>> record;

    [[nodiscard]] in_addr of(const std::optional<std::string>& name) const {
        return record && name && ascii::equalIgnoringCase(*name, record->first) ? record->second : every;
    }
};

// The resolver's sockets and the TCP connections it serves, each with what
// it has read so far.
class Resolver {
public:
    Resolver(const sockaddr_storage& address, Answers answers, std::optional<std::filesystem::path> log)
        : answers_(std::move(answers)), udp_(bound(address, SOCK_DGRAM)), tcp_(bound(address, SOCK_STREAM)) {
        if (::listen(tcp_.get(), 64) != 0) throw SystemError("listen", errno);
        if (log) {
            log_ = UniqueFd(::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (!log_) throw SystemError("open " + log->string(), errno);
        }
    }

    // Serves until a signal of `signals` arrives.
    void serve(int signals) {
        for (;;) {
            std::vector<pollfd> watched{{signals, POLLIN, 0}, {udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
            for (const auto& [descriptor, pending] : connections_) watched.push_back({descriptor, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                throw SystemError("poll", errno);
            }
            if (watched[0].revents != 0) return;
            if (watched[1].revents & POLLIN) answerDatagram();
            if (watched[2].revents & POLLIN) accept();
            for (std::size_t i = 3; i < watched.size(); ++i) {
                if (watched[i].revents != 0) readStream(watched[i].fd);
            }
        }
    }

private:
    static UniqueFd bound(const sockaddr_storage& address, int type) {
        UniqueFd socket(::socket(address.ss_family, type | SOCK_CLOEXEC, 0));
        if (!socket) throw SystemError("open a socket", errno);
        const int yes = 1;
        (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) != 0) {
            throw SystemError("bind " + describe(address), errno);
        }
        return socket;
    }

    void note(std::string_view transport, const unsigned char* query, std::size_t size, const sockaddr_storage& from) {
        if (!log_) return;
        const auto name = dnsQuestionName(query, size);
        std::string line = std::string(transport) + " " + name.value_or("?") + " from " + describe(from);
        line.resize(line.rfind(':'));  // the address without its port
        line += "\n";
        (void)!::write(log_.get(), line.data(), line.size());
    }

    [[nodiscard]] std::optional<std::string> answer(const unsigned char* query, std::size_t size) const {
        return dnsAnswer(query, size, answers_.of(dnsQuestionName(query, size)));
    }

    void answerDatagram() {
        std::array<unsigned char, 4096> query{};
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t size =
            ::recvfrom(udp_.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (size <= 0) return;
        const auto reply = answer(query.data(), static_cast<std::size_t>(size));
        if (!reply) return;
        note("udp", query.data(), static_cast<std::size_t>(size), from);
        (void)::sendto(udp_.get(), reply->data(), reply->size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from),
                       length);
    }

    void accept() {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        UniqueFd connection(::accept4(tcp_.get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
        if (!connection) return;
        const int descriptor = connection.get();
        connections_.emplace(descriptor, Connection{std::move(connection), from, {}});
    }

    // Reads what arrived on a connection and answers each whole query in it;
    // a connection that ends, fails or sends what is not a query is closed.
    void readStream(int descriptor) {
        Connection& connection = connections_.at(descriptor);
        char buffer[4096];
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count <= 0) {
            connections_.erase(descriptor);
            return;
        }
        connection.pending.append(buffer, static_cast<std::size_t>(count));
        while (connection.pending.size() >= 2) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(connection.pending.data());
            const std::size_t size = (std::size_t{bytes[0]} << 8) | bytes[1];
            if (connection.pending.size() < 2 + size) return;
            const auto reply = answer(bytes + 2, size);
            if (!reply) {
                connections_.erase(descriptor);
                return;
            }
            note("tcp", bytes + 2, size, connection.peer);
            std::string framed{static_cast<char>(reply->size() >> 8), static_cast<char>(reply->size() & 0xff)};
            framed += *reply;
            if (::send(descriptor, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
                connections_.erase(descriptor);
                return;
            }
            connection.pending.erase(0, 2 + size);
        }
    }

    struct Connection {
        UniqueFd socket;
        sockaddr_storage peer;
        std::string pending;
    };

    Answers answers_;
    UniqueFd udp_;
    UniqueFd tcp_;
    UniqueFd log_;
    std::map<int, Connection> connections_;
};

std::optional<int> resolve(const std::vector<std::string>& arguments) {
    const auto options = optionsOf(arguments, {"--listen", "--answer", "--record", "--log"});
    if (!options || !options->contains("--listen") || !options->contains("--answer")) return kMisused;
    const std::string& listen = options->at("--listen");
    const auto colon = listen.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos) return kMisused;
    const char* end = listen.data() + listen.size();
    const auto [stop, error] = std::from_chars(listen.data() + colon + 1, end, port);
    const auto address = numericAddress(listen.substr(0, colon), port);
    Answers answers;
    if (error != std::errc() || stop != end || port == 0 || !address ||
        ::inet_pton(AF_INET, options->at("--answer").c_str(), &answers.every) != 1) {
        return kMisused;
    }
    if (const auto record = options->find("--record"); record != options->end()) {
        const std::string& text = record->second;
        const auto equals = text.find('=');
        in_addr recorded{};
        if (equals == 0 || equals == std::string::npos ||
            ::inet_pton(AF_INET, text.substr(equals + 1).c_str(), &recorded) != 1) {
            return kMisused;
        }
        answers.record.emplace(text.substr(0, equals), recorded);
    }
    if (!NetworkIsolation::inSeparateNamespace()) {
        std::cerr << "runtime-server: refusing to run in the machine's own network namespace\n";
        return kUsage;
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    const UniqueFd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
    if (!signals) throw SystemError("signalfd", errno);
    const auto log = options->find("--log");
    Resolver resolver(*address, std::move(answers),
                      log == options->end() ? std::nullopt : std::optional<std::filesystem::path>(log->second));
    std::cout << "runtime-server: ready" << std::endl;
    resolver.serve(signals.get());
    return 0;
}

}  // namespace
}  // namespace tarnel::standin

int main(int argc, char** argv) {
    using namespace tarnel::standin;
    const std::vector<std::string> words(argv + 1, argv + argc);
    std::optional<int> status = kMisused;
    try {
        const std::vector<std::string> rest(words.empty() ? words.end() : words.begin() + 1, words.end());
        if (!words.empty() && words[0] == "configure") status = configure(rest);
        if (!words.empty() && words[0] == "resolve") status = resolve(rest);
    } catch (const std::exception& error) {
        std::cerr << "runtime-server: " << tarnel::errorMessage(error) << "\n";
        return 1;
    }
    if (!status) {
        std::cerr << kUsageText;
        return kUsage;
    }
    return *status;
}
