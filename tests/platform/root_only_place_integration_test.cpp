#include "platform/root_only_place.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/base/files.hpp"
#include "tests/support/test_support.hpp"

// Whether a file lies where only root can change what its path names, over
// real folders, links and files of root's.

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    return status;
}

// Whether hard links are protected, as told: trusted or not, counting the
// times it is asked.
RootOnlyPlace::Directories::HardLinkProtection told(bool protectedLinks, int& asked) {
    return [protectedLinks, &asked] {
        ++asked;
        return protectedLinks;
    };
}

// fs.protected_hardlinks read from its file: only "1" protects, and a file
// that cannot be read protects nothing.
TEST(RootOnlyPlace, HardLinkProtectionIsTheKernelsSettingOfOne) {
    TemporaryDirectory temporary;
    const struct {
        const char* text;
        bool protectedLinks;
    } cases[] = {{"1\n", true}, {"1", true}, {"0\n", false}, {"2\n", false}, {"", false}, {" 1\n", false},
                 {"1\n\n", false}, {"11\n", false}};
    for (const auto& item : cases) {
        EXPECT_EQ(RootOnlyPlace::hardLinksProtectedBy(item.text), item.protectedLinks) << item.text;
        const fs::path setting = temporary / "protected_hardlinks";
        files::writeAtomically(setting, item.text, 0644);
        EXPECT_EQ(RootOnlyPlace::hardLinksProtected(setting), item.protectedLinks) << item.text;
    }
    EXPECT_FALSE(RootOnlyPlace::hardLinksProtected(temporary / "missing"));
    EXPECT_FALSE(RootOnlyPlace::hardLinksProtected(temporary.path()));
}

// A sticky folder others may write keeps root's file root's only while no
// one else can link root's files into it: judged by the setting, which is
// asked once per check and only when such a folder is on the way.
TEST(RootOnlyPlace, AStickyFolderIsRootsAloneOnlyWhileHardLinksAreProtected) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders and the file are root's";
    TemporaryDirectory temporary;
    const fs::path base = fs::canonical(temporary.path());
    for (const auto& [name, mode] : {std::pair{"sticky", 01777}, std::pair{"open", 0777}, std::pair{"closed", 0755}}) {
        fs::create_directory(base / name);
        fs::permissions(base / name, fs::perms(mode));
        files::writeAtomically(base / name / "file", "root's", 0644);
    }
    const struct {
        const char* where;
        bool protectedLinks;
        RootOnlyPlace::Verdict verdict;
    } cases[] = {
        {"sticky", true, RootOnlyPlace::Verdict::rootOnly},
        {"sticky", false, RootOnlyPlace::Verdict::directoryChangeable},
        {"open", true, RootOnlyPlace::Verdict::directoryChangeable},
        {"closed", true, RootOnlyPlace::Verdict::rootOnly},
    };
    // Told for the folders above the test's own too (/tmp is sticky), so that
    // the machine's own setting decides nothing here.
    for (const auto& item : cases) {
        const fs::path file = base / item.where / "file";
        int asked = 0;
        RootOnlyPlace::Directories directories(told(item.protectedLinks, asked));
        EXPECT_EQ(RootOnlyPlace::judge(directories, file.string(), statusOf(file)), item.verdict)
            << item.where << (item.protectedLinks ? ", protected" : ", unprotected");
        EXPECT_LE(asked, 1) << item.where;
        // A second file of the same check asks nothing again.
        EXPECT_EQ(RootOnlyPlace::judge(directories, file.string(), statusOf(file)), item.verdict);
        EXPECT_LE(asked, 1) << item.where;
    }
    // Root's folders only, no sticky one: the setting is not read.
    int asked = 0;
    RootOnlyPlace::Directories directories(told(false, asked));
    EXPECT_EQ(RootOnlyPlace::judge(directories, "/usr/bin/env", statusOf("/usr/bin/env")),
              RootOnlyPlace::Verdict::rootOnly);
    EXPECT_EQ(asked, 0);
}

// The path is judged as it is written: a link anywhere on it, root's own
// too, leads elsewhere, however truly it names the file.
TEST(RootOnlyPlace, APathThroughALinkLeadsElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders, the links and the file are root's";
    TemporaryDirectory temporary;
    const fs::path base = fs::canonical(temporary.path());
    fs::create_directory(base / "real");
    const fs::path file = base / "real" / "file";
    files::writeAtomically(file, "root's", 0644);
    fs::create_directory_symlink("real", base / "linked");
    fs::create_symlink("file", base / "real" / "named");
    const struct stat status = statusOf(file);
    const struct {
        const char* what;
        fs::path path;
        RootOnlyPlace::Verdict verdict;
    } cases[] = {
        {"the file's own path", file, RootOnlyPlace::Verdict::rootOnly},
        {"through root's link to its folder", base / "linked" / "file", RootOnlyPlace::Verdict::elsewhere},
        {"its last name a link to it", base / "real" / "named", RootOnlyPlace::Verdict::elsewhere},
    };
    for (const auto& item : cases) {
        int asked = 0;
        RootOnlyPlace::Directories directories(told(true, asked));
        EXPECT_EQ(RootOnlyPlace::judge(directories, item.path.string(), status), item.verdict) << item.what;
    }
}

}  // namespace
}  // namespace tarnel::testing
