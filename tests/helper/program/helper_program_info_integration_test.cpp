// The helper's property lists and systemd unit as the helper program carries
// them (read with objcopy, and compared with the texts this test links), the
// source provenance the build writes into the lists, and the unit itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/files.hpp"
#include "common/contract/privileged_helper_protocol.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "helper/program/helper_program_info.hpp"
#include "platform/ipc/server.hpp"
#include "platform/sysconfig/property_list.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;
using sysconfig::PropertyList;
using Dictionary = PropertyList::Dictionary;

constexpr std::string_view kAuthorizedClient =
    R"(identifier "app.tarnel.direct" and anchor apple generic and certificate leaf[subject.OU] = "QK7W2M9XRT")";

// Runs a tool to its end; its standard output and error together.
BoundedCommandResult runTool(const fs::path& tool, std::vector<std::string> arguments) {
    return BoundedCommandRunner::run(BoundedCommandInvocation{tool, std::move(arguments)},
                                     BoundedCommandStreams{std::string(), true}, 1 << 20, withinSeconds(60.0));
}

// The trimmed output of a tool that must succeed.
std::string outputOf(const fs::path& tool, std::vector<std::string> arguments) {
    const BoundedCommandResult result = runTool(tool, std::move(arguments));
    if (result.terminationStatus != 0) {
        throw std::runtime_error(tool.string() + " failed: " + result.output);
    }
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string git(const fs::path& checkout, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-C", checkout.string(), "-c", "user.name=Test", "-c",
                                         "user.email=test@example.invalid"});
    return outputOf("/usr/bin/git", std::move(arguments));
}

Dictionary dictionaryOf(std::string_view bytes) {
    const PropertyList list = sysconfig::parsePropertyList(bytes);
    const auto* dictionary = list.get<Dictionary>();
    if (dictionary == nullptr) throw std::runtime_error("not a dictionary");
    return *dictionary;
}

struct Provenance {
    std::string dirty;
    std::string revision;
    std::string tree;
    friend bool operator==(const Provenance&, const Provenance&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Provenance& p) {
        return out << p.dirty << ' ' << p.revision << ' ' << p.tree;
    }
};

// Takes the provenance keys out of an information property list.
Provenance takeProvenance(Dictionary& information) {
    Provenance provenance;
    for (auto [key, field] : {std::pair{"TarnelSourceDirty", &Provenance::dirty},
                              std::pair{"TarnelSourceRevision", &Provenance::revision},
                              std::pair{"TarnelSourceTree", &Provenance::tree}}) {
        const auto found = information.find(key);
        if (found == information.end() || found->second.get<std::string>() == nullptr) {
            throw std::runtime_error(std::string("no string ") + key);
        }
        provenance.*field = *found->second.get<std::string>();
        information.erase(found);
    }
    return provenance;
}

const Provenance kUnknown{"unknown", "unknown", "unknown"};

TEST(HelperProgramInfo, TheProgramCarriesItsPropertyListsAndUnitInTheirSections) {
    if (!fs::exists("/usr/bin/objcopy")) GTEST_SKIP() << "objcopy (binutils) is not installed";
    TemporaryDirectory directory;
    const fs::path information = directory / "info.plist";
    const fs::path launchd = directory / "launchd.plist";
    const fs::path unit = directory / "unit";
    const fs::path socket = directory / "socket";
    // With an output of its own (here only those four sections): without
    // one, objcopy rewrites its input in place.
    (void)outputOf("/usr/bin/objcopy",
                   {"--dump-section", std::string(HelperProgramInfo::informationSectionName) + "=" + information.string(),
                    "--dump-section", std::string(HelperProgramInfo::launchdSectionName) + "=" + launchd.string(),
                    "--dump-section", std::string(HelperProgramInfo::systemdUnitSectionName) + "=" + unit.string(),
                    "--dump-section", std::string(HelperProgramInfo::systemdSocketSectionName) + "=" + socket.string(),
                    "--only-section", std::string(HelperProgramInfo::informationSectionName), "--only-section",
                    std::string(HelperProgramInfo::launchdSectionName), "--only-section",
                    std::string(HelperProgramInfo::systemdUnitSectionName), "--only-section",
                    std::string(HelperProgramInfo::systemdSocketSectionName), TARNEL_HELPER_PROGRAM,
                    (directory / "sections").string()});
    // The units are the files the build made, byte for byte.
    EXPECT_EQ(files::readIfExists(unit).value_or("<missing>"), HelperProgramInfo::systemdUnit());
    EXPECT_EQ(files::readIfExists(TARNEL_HELPER_SYSTEMD_UNIT), HelperProgramInfo::systemdUnit());
    EXPECT_EQ(files::readIfExists(socket).value_or("<missing>"), HelperProgramInfo::systemdSocketUnit());
    EXPECT_EQ(files::readIfExists(TARNEL_HELPER_SYSTEMD_SOCKET), HelperProgramInfo::systemdSocketUnit());

    // The sections hold exactly the texts the program reads, as XML.
    const std::string informationText = files::readIfExists(information).value_or("<missing>");
    const std::string launchdText = files::readIfExists(launchd).value_or("<missing>");
    EXPECT_EQ(informationText, HelperProgramInfo::informationPropertyList());
    EXPECT_EQ(launchdText, HelperProgramInfo::launchdPropertyList());
    EXPECT_TRUE(informationText.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << informationText;

    Dictionary info = dictionaryOf(informationText);
    const Provenance provenance = takeProvenance(info);
    EXPECT_EQ(info, (Dictionary{
                        {"CFBundleIdentifier", "app.tarnel.direct.helper"},
                        {"CFBundleName", "Tarnel Direct Privileged Helper"},
                        {"CFBundleShortVersionString", "1.0"},
                        {"CFBundleVersion", "35"},
                        {"LSMinimumSystemVersion", "12.0"},
                        {"SMAuthorizedClients", PropertyList::Array{std::string(kAuthorizedClient)}},
                    }));
    EXPECT_EQ(dictionaryOf(launchdText), (Dictionary{
                                             {"Label", "app.tarnel.direct.helper"},
                                             {"MachServices", Dictionary{{"app.tarnel.direct.helper", true}}},
                                             {"RunAtLoad", true},
                                         }));

    // The provenance names a commit of this checkout and that commit's tree,
    // unless the build could not read it.
    if (provenance == kUnknown) {
        EXPECT_FALSE(fs::exists(fs::path(TARNEL_SOURCE_DIR) / ".git")) << "a checkout read as unknown";
        return;
    }
    EXPECT_TRUE(provenance.dirty == "true" || provenance.dirty == "false") << provenance;
    EXPECT_EQ(git(TARNEL_SOURCE_DIR, {"cat-file", "-t", provenance.revision}), "commit");
    EXPECT_EQ(git(TARNEL_SOURCE_DIR, {"rev-parse", provenance.revision + "^{tree}"}), provenance.tree);
}

// The generator on checkouts of the test's own: the commit and its tree, and
// whether anything that git does not ignore differs from them; "unknown" for
// all three wherever git cannot say, and never a failure.
TEST(HelperProgramInfo, TheProvenanceIsTheCheckoutsCommitTreeAndState) {
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    TemporaryDirectory directory;
    const fs::path checkout = directory / "checkout";
    fs::create_directories(checkout / "src");
    files::writeAtomically(checkout / "src" / "main.cpp", "int main() {}\n");
    files::writeAtomically(checkout / ".gitignore", "/build/\n");

    int runs = 0;
    const auto provenanceOf = [&](const fs::path& source) {
        const fs::path output = directory / ("output-" + std::to_string(++runs));
        (void)outputOf(TARNEL_CMAKE_COMMAND,
                       {"-DTARNEL_VALUES=" + std::string(TARNEL_PROPERTY_LIST_VALUES), "-DTARNEL_SOURCE_DIR=" + source.string(),
                        "-DTARNEL_OUTPUT_DIR=" + output.string(), "-P", TARNEL_PROPERTY_LIST_GENERATOR});
        Dictionary info = dictionaryOf(files::readIfExists(output / "info.plist").value_or("<missing>"));
        return takeProvenance(info);
    };

    EXPECT_EQ(provenanceOf(checkout), kUnknown) << "not a checkout";
    (void)git(checkout, {"init", "-q"});
    EXPECT_EQ(provenanceOf(checkout), kUnknown) << "a checkout without a commit";

    (void)git(checkout, {"add", "-A"});
    (void)git(checkout, {"commit", "-q", "-m", "first"});
    const std::string revision = git(checkout, {"rev-parse", "HEAD"});
    const std::string tree = git(checkout, {"rev-parse", "HEAD^{tree}"});
    ASSERT_EQ(revision.size(), 40u);
    EXPECT_EQ(provenanceOf(checkout), (Provenance{"false", revision, tree}));
    EXPECT_EQ(provenanceOf(checkout / "src"), kUnknown) << "a folder inside a checkout";

    // A build folder that git ignores changes nothing.
    fs::create_directories(checkout / "build");
    files::writeAtomically(checkout / "build" / "product", "bytes");
    EXPECT_EQ(provenanceOf(checkout), (Provenance{"false", revision, tree}));

    // A source file that is not committed yet is built all the same.
    files::writeAtomically(checkout / "src" / "extra.cpp", "\n");
    EXPECT_EQ(provenanceOf(checkout), (Provenance{"true", revision, tree}));
    fs::remove(checkout / "src" / "extra.cpp");

    files::writeAtomically(checkout / "src" / "main.cpp", "int main() { return 1; }\n");
    EXPECT_EQ(provenanceOf(checkout), (Provenance{"true", revision, tree}));
}

// "<section>.<key>" = value of every setting of a unit file.
std::map<std::string, std::string> unitSettings(const std::string& text) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(text);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error("not a setting: " + line);
        const std::string key = section + "." + line.substr(0, equals);
        if (!settings.emplace(key, line.substr(equals + 1)).second) throw std::runtime_error("twice: " + key);
    }
    return settings;
}

TEST(HelperProgramInfo, TheSystemdUnitRunsTheInstalledHelperAndLeavesItsRuntimeOnRestart) {
    const auto text = files::readIfExists(TARNEL_HELPER_SYSTEMD_UNIT);
    ASSERT_TRUE(text) << TARNEL_HELPER_SYSTEMD_UNIT;
    EXPECT_EQ(fs::path(TARNEL_HELPER_SYSTEMD_UNIT).filename(), "app.tarnel.direct.helper.service");
    auto settings = unitSettings(*text);
    const fs::path program = settings["Service.ExecStart"];
    EXPECT_TRUE(program.is_absolute()) << program;
    EXPECT_EQ(program.filename(), "app.tarnel.direct.helper");
    EXPECT_EQ(settings["Service.User"], "root");
    // Only the helper is stopped: the runtime it launched stays for the next
    // helper to adopt.
    EXPECT_EQ(settings["Service.KillMode"], "process");
    EXPECT_EQ(settings["Service.Restart"], "on-failure");
    EXPECT_EQ(settings["Install.WantedBy"], "multi-user.target");
    // It serves on the socket unit's socket, which comes up first and is
    // enabled with it.
    EXPECT_EQ(settings["Unit.Requires"], "app.tarnel.direct.helper.socket");
    EXPECT_EQ(settings["Unit.After"], "app.tarnel.direct.helper.socket");
    EXPECT_EQ(settings["Install.Also"], "app.tarnel.direct.helper.socket");
}

// The socket unit holds the socket where clients look for the helper, as
// the helper made it itself: any user may connect, in a directory only
// root changes; stopping it leaves no socket file.
TEST(HelperProgramInfo, TheSocketUnitListensWhereClientsLookForTheHelper) {
    const auto text = files::readIfExists(TARNEL_HELPER_SYSTEMD_SOCKET);
    ASSERT_TRUE(text) << TARNEL_HELPER_SYSTEMD_SOCKET;
    EXPECT_EQ(fs::path(TARNEL_HELPER_SYSTEMD_SOCKET).filename(), "app.tarnel.direct.helper.socket");
    EXPECT_EQ(*text, HelperProgramInfo::systemdSocketUnit());
    auto settings = unitSettings(*text);
    // systemd names the runtime directory /run; clients look in /var/run,
    // which is /run wherever systemd runs.
    const fs::path clients = ipc::socketPath(ipc::defaultSocketDirectory, PrivilegedHelperProtocol::serviceName);
    ASSERT_TRUE(clients.string().starts_with("/var/run/")) << clients;
    EXPECT_EQ(settings["Socket.ListenStream"], "/run/" + clients.string().substr(std::string("/var/run/").size()));
    if (fs::is_symlink("/var/run")) {
        EXPECT_EQ(fs::canonical("/var/run"), "/run");
    }
    EXPECT_EQ(settings["Socket.SocketMode"], "0666");
    EXPECT_EQ(settings["Socket.DirectoryMode"], "0755");
    EXPECT_EQ(settings["Socket.Accept"], "no");
    EXPECT_EQ(settings["Socket.RemoveOnStop"], "yes");
    EXPECT_EQ(settings["Install.WantedBy"], "sockets.target");
}

// systemd itself reads both units without a complaint (systemd-analyze
// verify, offline: no systemd runs here), the service's ExecStart pointed at
// the built helper, since verify requires the program to exist.
TEST(HelperProgramInfo, SystemdAcceptsBothUnits) {
    const fs::path analyze = "/usr/bin/systemd-analyze";
    ASSERT_TRUE(fs::exists(analyze)) << "systemd's systemd-analyze is missing: scripts/setup installs systemd";
    TemporaryDirectory directory;
    std::string service = files::readIfExists(TARNEL_HELPER_SYSTEMD_UNIT).value_or("");
    const auto settings = unitSettings(service);
    const std::string installed = "ExecStart=" + settings.at("Service.ExecStart") + "\n";
    ASSERT_NE(service.find(installed), std::string::npos);
    service.replace(service.find(installed), installed.size(), std::string("ExecStart=") + TARNEL_HELPER_PROGRAM + "\n");
    const fs::path serviceFile = directory / "app.tarnel.direct.helper.service";
    const fs::path socketFile = directory / "app.tarnel.direct.helper.socket";
    files::writeAtomically(serviceFile, service, 0644);
    files::writeAtomically(socketFile, std::string(HelperProgramInfo::systemdSocketUnit()), 0644);
    const BoundedCommandResult verified =
        runTool(analyze, {"verify", "--man=no", socketFile.string(), serviceFile.string()});
    EXPECT_EQ(verified.terminationStatus, 0) << verified.output;
    EXPECT_EQ(verified.output, "");

    // A unit systemd would refuse fails the check (a socket whose address is
    // not one).
    std::string broken(HelperProgramInfo::systemdSocketUnit());
    const std::size_t listen = broken.find("ListenStream=/");
    ASSERT_NE(listen, std::string::npos);
    broken.replace(listen, broken.find('\n', listen) - listen, "ListenStream=relative.socket");
    files::writeAtomically(socketFile, broken, 0644);
    const BoundedCommandResult refused =
        runTool(analyze, {"verify", "--man=no", socketFile.string(), serviceFile.string()});
    EXPECT_NE(refused.terminationStatus, 0) << refused.output;
}

}  // namespace
}  // namespace tarnel::testing
