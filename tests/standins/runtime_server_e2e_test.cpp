// The resolver of the real runtime's topology (`runtime-server resolve`) in a
// namespace of the test: every A question gets the one address over UDP and
// over TCP (several queries on one connection, as a client that keeps it
// open sends them), but the recorded name's its own address, any other
// question an empty answer, and each question is noted with its transport
// and its asker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "tests/support/build_products.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

using RuntimeServerResolverE2E = NamespaceTest;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

// One query of `name` for `type`, recursion desired.
std::string query(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::string bytes{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        bytes += static_cast<char>(dot - start);
        bytes += name.substr(start, dot - start);
        start = dot + 1;
    }
    bytes += '\0';
    bytes += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
    return bytes;
}

// The addresses the resolver answers with, as a record carries them.
constexpr std::string_view kEveryName{"\xc6\x33\x64\x09", 4};  // 198.51.100.9
constexpr std::string_view kRecorded{"\xc0\x00\x02\x35", 4};   // 192.0.2.53

// The answer to `asked` that the resolver gives: the question echoed, and for
// an A question one record of 60 s for `address`.
std::string expectedAnswer(const std::string& asked, std::optional<std::string_view> address) {
    std::string reply = asked;
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply[7] = address ? 1 : 0;
    if (address) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12) + std::string(*address);
    return reply;
}

sockaddr_in resolverAddress() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

std::string framed(const std::string& message) {
    return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xff)} + message;
}

// Reads exactly `size` bytes, or what came before the stream ended.
std::string readExactly(int socket, std::size_t size) {
    std::string bytes;
    char buffer[512];
    while (bytes.size() < size) {
        const ssize_t count = ::read(socket, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (count <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

TEST_F(RuntimeServerResolverE2E, AnswersEveryAQuestionOverUdpAndTcpTheRecordedNameItsOwnAndNotesEach) {
    if (IsSkipped()) return;
    const TemporaryDirectory directory;
    const NetworkNamespace space;
    ChildProcess::Options options;
    options.executable = buildProduct("standins/runtime-server/runtime-server");
    options.arguments = {"resolve",
                         "--listen",
                         "127.0.0.1:53",
                         "--answer",
                         "198.51.100.9",
                         "--record",
                         "only.tarnel.test=192.0.2.53",
                         "--log",
                         (directory / "queries.log").string()};
    options.output = ChildProcess::Redirect::pipe();
    ChildProcess resolver = space.launch(options);
    ASSERT_TRUE(ProcessLines(resolver).readLine("runtime-server: ready", std::chrono::seconds(10)));

    const std::string overUdp = query(0x1234, "a.tarnel.test", kTypeA);
    const std::string first = query(0x0001, "b.tarnel.test", kTypeA);
    const std::string second = query(0x0002, "c.tarnel.test", kTypeAAAA);
    const std::string recorded = query(0x0003, "Only.tarnel.test", kTypeA);
    const auto [udpReply, tcpReplies] = space.inside([&] {
        const sockaddr_in address = resolverAddress();
        const UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        timeval limit{5, 0};
        ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::sendto(udp.get(), overUdp.data(), overUdp.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
        char buffer[512];
        const ssize_t size = ::recv(udp.get(), buffer, sizeof buffer, 0);
        std::string datagram = size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";

        const UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::setsockopt(tcp.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(tcp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return std::pair<std::string, std::string>{datagram, "no connection"};
        }
        const std::string all = framed(first) + framed(second) + framed(recorded);
        (void)!::write(tcp.get(), all.data(), all.size());
        const std::size_t expected = framed(expectedAnswer(first, kEveryName)).size() +
                                     framed(expectedAnswer(second, std::nullopt)).size() +
                                     framed(expectedAnswer(recorded, kRecorded)).size();
        return std::pair<std::string, std::string>{datagram, readExactly(tcp.get(), expected)};
    });

    EXPECT_EQ(udpReply, expectedAnswer(overUdp, kEveryName));
    EXPECT_EQ(tcpReplies, framed(expectedAnswer(first, kEveryName)) + framed(expectedAnswer(second, std::nullopt)) +
                              framed(expectedAnswer(recorded, kRecorded)));
    EXPECT_EQ(files::readIfExists(directory / "queries.log"),
              "udp a.tarnel.test from 127.0.0.1\ntcp b.tarnel.test from 127.0.0.1\ntcp c.tarnel.test from 127.0.0.1\n"
              "tcp Only.tarnel.test from 127.0.0.1\n");
}

}  // namespace
}  // namespace tarnel::testing
