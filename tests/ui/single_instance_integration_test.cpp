/*
 * Tests the single running instance across real processes by starting the instance test program in
 * a temporary directory, with the URLs to hand over after it. The test reads the program's piped
 * output one line at a time. The start that becomes the instance prints "instance", then one "url
 * <hex>" line for each URL it receives, and "raise" for a start that brings no URL. A later start
 * sends its URLs over the directory's socket and ends with status 0, or with 3 when they would
 * exceed the message limit. The last test checks the message format directly: a 4-byte big-endian
 * body length, then each URL as its own 4-byte length followed by its bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/ui/single_instance.hpp"
#include "common/base/digest.hpp"
#include "common/base/unique_fd.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"

// The process's environment, copied into the flood test's starts so that they inherit it plus
// their own variables.
extern char** environ;

// The single running instance across processes: the test program over the
// same class, started as the desktop would start the application.
namespace tarnel::testing {
namespace {

// Lines are compared as lowercase hex, so a URL holding a newline, a NUL or any other byte still
// matches exactly on a line-based output.
std::string hex(const std::string& bytes) {
    return tarnel::lowercaseHex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A handoff URL in the application's scheme with a 40-character token, used wherever a typical
// handoff is needed.
const std::string kHandoff = "tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a');

class SingleInstanceTest : public ::testing::Test {
protected:
    // Every start in one test gets the fixture's directory, so all of them contend for the same
    // socket path.
    ChildProcess start(const std::vector<std::string>& urls) {
        ChildProcess::Options options;
        options.executable = TARNEL_INSTANCE_TEST_PROGRAM;
        options.arguments = {directory.path().string()};
        options.arguments.insert(options.arguments.end(), urls.begin(), urls.end());
        options.output = ChildProcess::Redirect::pipe();
        return ChildProcess::spawn(options);
    }

    // How a start that hands its URLs over ends (it must end).
    static int exitCode(ChildProcess& child) {
        // Bounded at 30 seconds; when there is no exit status, for example after the wait timed
        // out, the result is -1, which no expectation accepts.
        EXPECT_TRUE(child.waitForExit(30.0)) << "the start did not end";
        const auto status = child.exitStatus();
        return status ? status->terminationStatus() : -1;
    }

    TemporaryDirectory directory;
};

TEST_F(SingleInstanceTest, TheInstanceReceivesEachURLByteForByteAndARequestToRaise) {
    ChildProcess instance = start({});
    ProcessLines output(instance);
    ASSERT_TRUE(output.readLine("instance"));

    // Spaces, a two-byte UTF-8 character, percent escapes, a fragment, shell metacharacters, a tab
    // and an empty URL, none of which may be quoted, decoded or dropped.
    const std::vector<std::string> urls = {kHandoff, "https://x.test/a b?q=\xd0\xb4&r=%20#frag", "\"'$`\\ \t|;",
                                           ""};
    ChildProcess second = start(urls);
    EXPECT_EQ(exitCode(second), 0);
    // A start with no URLs, which should bring only the request to raise.
    ChildProcess third = start({});
    EXPECT_EQ(exitCode(third), 0);

    std::vector<std::string> expected;
    for (const std::string& url : urls) expected.push_back("url " + hex(url));
    expected.push_back("raise");
    // Output arrives asynchronously, so this waits for the last expected line before comparing;
    // the first line, "instance", is skipped below.
    ASSERT_TRUE(output.readLine("raise")) << "the request to raise a window";
    EXPECT_EQ(std::vector<std::string>(output.lines().begin() + 1, output.lines().end()), expected);
}

// Five rounds, each in a fresh directory, so that no round finds an earlier round's socket and the
// race is run anew.
TEST_F(SingleInstanceTest, OfTwoSimultaneousStartsOneIsTheInstanceAndGetsBothURLs) {
    for (int round = 0; round < 5; ++round) {
        TemporaryDirectory fresh;
        const auto begin = [&](const std::string& url) {
            ChildProcess::Options options;
            options.executable = TARNEL_INSTANCE_TEST_PROGRAM;
            options.arguments = {fresh.path().string(), url};
            options.output = ChildProcess::Redirect::pipe();
            return ChildProcess::spawn(options);
        };
        std::vector<ChildProcess> starts;
        starts.push_back(begin("https://one.test/"));
        starts.push_back(begin("https://two.test/"));
        // The one that hands over ends; the instance stays.
        std::size_t instanceIndex = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            // Both starts are polled without waiting: the first to end is the one that handed
            // over, and the other is taken as the instance.
            if (starts[0].waitForExit(0.0)) {
                instanceIndex = 1;
                break;
            }
            if (starts[1].waitForExit(0.0)) {
                instanceIndex = 0;
                break;
            }
            // An ASSERT returns from the test body, so a hung round stops the test instead of
            // looping.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither start handed its URL over";
            ::usleep(10'000);
        }
        ChildProcess& handedOver = starts[1 - instanceIndex];
        EXPECT_EQ(exitCode(handedOver), 0) << "round " << round;
        ProcessLines output(starts[instanceIndex]);
        // Three lines means "instance", the instance's own URL from its arguments, and the URL
        // handed to it.
        ASSERT_TRUE(output.readUntil([](const std::vector<std::string>& lines) { return lines.size() >= 3; }))
            << "round " << round;
        std::vector<std::string> received(output.lines().begin() + 1, output.lines().end());
        // The two URLs may arrive in either order, so they are sorted before comparing.
        std::sort(received.begin(), received.end());
        EXPECT_EQ(output.lines().front(), "instance");
        EXPECT_EQ(received,
                  (std::vector<std::string>{"url " + hex("https://one.test/"), "url " + hex("https://two.test/")}))
            << "round " << round;
        EXPECT_TRUE(starts[instanceIndex].isRunning()) << "round " << round;
    }
}

TEST_F(SingleInstanceTest, AStartOverAStaleSocketFileBecomesTheInstance) {
    // A socket file that nothing listens on: what an instance that died leaves.
    const std::string path = (directory.path() / std::string(SingleInstance::kSocketName)).string();
    {
        // Binding without listening creates the socket file. When the descriptor closes at the end
        // of the block, the file stays and no one accepts on it.
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket.valid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most one byte short of the buffer is copied, so the path
        // stays NUL-terminated.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(path));

    ChildProcess instance = start({kHandoff});
    ProcessLines output(instance);
    // The start found the stale file, could not connect, took the socket over, and reported its
    // own URL.
    ASSERT_TRUE(output.readLine("url " + hex(kHandoff)));
    EXPECT_EQ(output.lines().front(), "instance");
    // A later start that hands over shows that the taken-over socket now accepts connections.
    ChildProcess later = start({"https://later.test/"});
    EXPECT_EQ(exitCode(later), 0);
    EXPECT_TRUE(output.readLine("url " + hex("https://later.test/")));
}

// At most 64 KiB of message: a start with more is refused before it sends
// anything, and the instance refuses a message that claims more.
TEST_F(SingleInstanceTest, MoreThanAMessageMayHoldIsRefused) {
    ChildProcess instance = start({});
    ProcessLines output(instance);
    ASSERT_TRUE(output.readLine("instance"));

    // One URL: its own 4-byte length and its bytes fill the message exactly.
    const std::string fits(SingleInstance::kMessageLimit - 4, 'f');
    ChildProcess atLimit = start({fits});
    EXPECT_EQ(exitCode(atLimit), 0);
    ASSERT_TRUE(output.readLine("url " + hex(fits)));
    // One byte more is refused by the start itself, which ends with status 3.
    ChildProcess beyond = start({fits + "g"});
    EXPECT_EQ(exitCode(beyond), 3);
    // Each URL fits alone, but together they need 8 + 80000 = 80008 bytes, which is over the
    // limit.
    ChildProcess split = start({std::string(40'000, 'a'), std::string(40'000, 'b')});
    EXPECT_EQ(exitCode(split), 3);

    // A raw client that speaks to the instance directly, so that it can claim a size no start
    // would send.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (directory.path() / std::string(SingleInstance::kSocketName)).string().copy(address.sun_path,
                                                                                 sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::size_t claimed = SingleInstance::kMessageLimit + 1;
    // The claimed length, written big-endian in the order the message format uses.
    const unsigned char header[4] = {static_cast<unsigned char>(claimed >> 24),
                                     static_cast<unsigned char>(claimed >> 16),
                                     static_cast<unsigned char>(claimed >> 8), static_cast<unsigned char>(claimed)};
    ASSERT_EQ(::write(socket.get(), header, sizeof header), 4);
    char answer = 0;
    // The read blocks until the instance answers the header.
    ASSERT_EQ(::read(socket.get(), &answer, 1), 1);
    EXPECT_EQ(answer, 'R');

    // Nothing of the refused starts arrived.
    ChildProcess last = start({"https://last.test/"});
    EXPECT_EQ(exitCode(last), 0);
    ASSERT_TRUE(output.readLine("url " + hex("https://last.test/")));
    // Exactly three lines shows that the refused starts and the raw client delivered nothing.
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{"instance", "url " + hex(fits), "url " + hex("https://last.test/")}));
}

// A flood of connections that send nothing, against an instance with few
// descriptors: the instance reads at most its limit of them, closes the rest
// at once, keeps its socket, and takes the next start's link once the flood is
// gone. The instance gives each connection ten minutes, so that only its limit
// can close the rest while the test looks.
TEST_F(SingleInstanceTest, AFloodOfConnectionsLeavesTheSocketInPlace) {
    // More connections than any row's descriptor limit.
    constexpr std::size_t kFlood = 300;
    const struct {
        const char* name;
        std::string limit;
        // The instance holds every descriptor it can open: each accept fails
        // for want of one, and the reserve descriptor takes the connection to
        // close it, until the descriptors are given back.
        bool noneToSpare;
    } rows[] = {
        {"room for every connection it reads", "256", false},
        {"its last descriptors reached before its limit", "16", false},
        {"no descriptor to spare", "64", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory fresh;
        const std::filesystem::path socketPath = fresh.path() / std::string(SingleInstance::kSocketName);
        ChildProcess::Options options;
        // prlimit sets both the soft and the hard descriptor limit of the program it runs to the
        // row's value.
        options.executable = "/usr/bin/prlimit";
        options.arguments = {"--nofile=" + row.limit + ":" + row.limit, "--", TARNEL_INSTANCE_TEST_PROGRAM,
                             fresh.path().string()};
        options.output = ChildProcess::Redirect::pipe();
        options.environment.emplace();
        for (char** entry = environ; *entry != nullptr; ++entry) options.environment->emplace_back(*entry);
        options.environment->push_back("TARNEL_INSTANCE_CONNECTION_SECONDS=600");
        // Its standard input, whose end gives the descriptors back.
        int ends[2] = {-1, -1};
        // In the row with no descriptor to spare, the read end becomes the instance's standard
        // input. Closing the write end later gives it end of file.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        UniqueFd input(ends[0]);
        UniqueFd release(ends[1]);
        if (row.noneToSpare) {
            options.environment->push_back("TARNEL_INSTANCE_FILL_DESCRIPTORS=1");
            options.inputRedirect = ChildProcess::Redirect::to(input.get());
        }
        ChildProcess instance = ChildProcess::spawn(options);
        // The test's copy of the read end is closed, since only the instance needs it.
        input.reset();
        ProcessLines output(instance);
        ASSERT_TRUE(output.readLine("instance"));

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
        const auto socketInPlace = [&] {
            struct stat status {};
            return ::lstat(socketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<UniqueFd> flood;
        for (std::size_t index = 0; index < kFlood; ++index) {
            // Non-blocking, so that a full backlog makes connect fail with EAGAIN instead of
            // blocking the test.
            UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(socket.valid());
            // A full queue (EAGAIN) takes the connection a moment later.
            while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ASSERT_TRUE(socketInPlace()) << "the socket is gone at connection " << index;
                ASSERT_EQ(errno, EAGAIN) << "connection " << index;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connection " << index;
                ::usleep(1'000);
            }
            // Each connection is kept open, so the instance sees them all held at once.
            flood.push_back(std::move(socket));
        }
        // Until the instance has closed every connection beyond those it
        // reads, or its socket is gone.
        const auto closedByInstance = [&] {
            std::size_t closed = 0;
            for (const UniqueFd& socket : flood) {
                // A zero timeout only samples the state. A hang-up or error on a socket means the
                // instance closed that connection.
                pollfd entry{socket.get(), POLLIN | POLLRDHUP, 0};
                if (::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) ++closed;
            }
            return closed;
        };
        // In the row with no descriptor to spare the instance can read none, so all 300 must be
        // closed. Otherwise all but the connection limit must be.
        const std::size_t dealtWith = row.noneToSpare ? kFlood : kFlood - SingleInstance::kConnectionLimit;
        // The loop also stops when the socket file disappears, so the check below reports that
        // failure instead of a timeout.
        while (socketInPlace() && closedByInstance() < dealtWith) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood was never dealt with";
            ::usleep(10'000);
        }
        EXPECT_TRUE(socketInPlace()) << "the socket is gone";
        EXPECT_TRUE(instance.isRunning());

        // Closing the flood frees the connections that the instance was still reading.
        flood.clear();
        if (row.noneToSpare) {
            // End of file on its standard input makes the instance give back the descriptors it
            // filled; it prints "released" when it has.
            release.reset();
            ASSERT_TRUE(output.readLine("released"));
        }
        ChildProcess::Options later = options;
        // The later start keeps the prlimit and environment settings but not the pipe, which only
        // the instance may hold.
        later.inputRedirect = ChildProcess::Redirect::null();
        later.arguments.push_back("https://later.test/" + row.limit);
        ChildProcess start = ChildProcess::spawn(later);
        EXPECT_EQ(exitCode(start), 0);
        EXPECT_TRUE(output.readLine("url " + hex("https://later.test/" + row.limit)));
        EXPECT_TRUE(socketInPlace());
    }
}

TEST(SingleInstanceMessageTest, AMessageListsItsURLsWithTheirLengths) {
    const std::vector<std::string> urls = {"a", "", std::string("\0b", 2)};
    const auto message = SingleInstance::encode(urls);
    ASSERT_TRUE(message);
    // The body length 0x0f (15) is (4+1) + (4+0) + (4+2), giving 19 bytes with the header.
    EXPECT_EQ(*message, std::string("\0\0\0\x0f" "\0\0\0\x01" "a" "\0\0\0\0" "\0\0\0\x02" "\0b", 19));
    // decode takes the body alone, without its 4-byte header.
    EXPECT_EQ(SingleInstance::decode(std::string_view(*message).substr(4)), urls);
    EXPECT_EQ(SingleInstance::encode({}), std::string("\0\0\0\0", 4));
    // Three bytes cannot hold a length, and a length of 5 is followed by only 4 bytes; both must
    // fail.
    for (const std::string_view broken : {std::string_view("\0\0\0", 3), std::string_view("\0\0\0\x05" "abcd", 8)}) {
        EXPECT_EQ(SingleInstance::decode(broken), std::nullopt);
    }
}

}  // namespace
}  // namespace tarnel::testing
