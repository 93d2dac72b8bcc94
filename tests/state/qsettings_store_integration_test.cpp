/*
 * Runs QSettingsStore against real files in temporary directories. It checks where the default
 * file lives, that values of each type survive a reopen, that the folder and file end up at 0700
 * and 0600, that batches put off the write, and that a file or folder with unsafe ownership, modes
 * or links is refused and left as it was. modeOf reads permission bits without following links,
 * and ScopedUmask puts back the process umask when it leaves scope. The refusal test needs root
 * for chown and skips otherwise.
 */
#include "app/state/qsettings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

// Masks to 07777 so the permission, setuid, setgid and sticky bits remain. lstat does not follow a
// link, and a failed lstat fails the test while returning 0 from the zeroed struct.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets the process's umask while the object lives.
class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor restores. Copying is deleted so only
    // one object restores it.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

constexpr std::string_view kLegacyKey = "app.tarnel.direct.subscription";
// INI text whose General section sets kLegacyKey, so reading the key back shows whether the file
// was parsed.
const std::string kPlanted = "[General]\napp.tarnel.direct.subscription=https://planted.test/sub\n";

TEST(QSettingsStoreTest, TheUsersFileIsUnderTheConfigurationDirectory) {
    // getenv's pointer is copied into a string because a later setenv may invalidate it.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/tmp/tarnel-config", 1);
    const std::filesystem::path file = QSettingsStore::defaultFile();
    // The variable is restored or unset before the assertion, so the environment is back as it was
    // whatever the result.
    if (restore) {
        ::setenv("XDG_CONFIG_HOME", restore->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(file, "/tmp/tarnel-config/Tarnel Direct/settings.ini");
}

TEST(QSettingsStoreTest, ValuesSurviveANewInstanceAndReadAsThePlatformsDefaults) {
    const testing::TemporaryDirectory home;
    const std::filesystem::path file = home.path() / "config" / "Tarnel Direct" / "settings.ini";
    // Quotes, separators, semicolons, surrounding spaces, newlines, tabs, backslashes, a
    // variant-like prefix, non-ASCII text and a section header must all come back byte for byte.
    const std::string texts[] = {
        "",
        "https://sub.tarnel.test/sub/f/tok.txt",
        "a, b, c",
        "\"quoted\" ; comment = x",
        "  leading and trailing  ",
        "line one\nline two\r\n\ttab",
        "@Variant(\\0\\0)",
        "back\\slash",
        "Ссылка 🇷🇴",
        "[General]",
    };
    {
        // A store over a missing file reads absent keys as nullopt, false and 0.
        QSettingsStore settings(file);
        EXPECT_EQ(settings.string("app.tarnel.direct.absent"), std::nullopt);
        EXPECT_FALSE(settings.boolean("app.tarnel.direct.absent"));
        EXPECT_EQ(settings.integer("app.tarnel.direct.absent"), 0);
        for (std::size_t index = 0; index < std::size(texts); ++index) {
            settings.set("text." + std::to_string(index), texts[index]);
        }
        settings.set("app.tarnel.direct.automaticCrossNodeSelection", true);
        settings.set("app.tarnel.direct.off", false);
        settings.set("app.tarnel.direct.transportManifestRevision", std::int64_t{-7});
        settings.set("app.tarnel.direct.big", std::int64_t{INT64_MAX});
        settings.set("app.tarnel.direct.removed", std::string("gone"));
        settings.remove("app.tarnel.direct.removed");
        settings.remove("");  // names nothing; removes nothing
    }
    // By the time the first store's scope ends, the file exists on disk.
    EXPECT_TRUE(files::readIfExists(file).has_value());

    const QSettingsStore reopened(file);
    for (std::size_t index = 0; index < std::size(texts); ++index) {
        EXPECT_EQ(reopened.string("text." + std::to_string(index)), texts[index]) << texts[index];
    }
    EXPECT_TRUE(reopened.boolean("app.tarnel.direct.automaticCrossNodeSelection"));
    EXPECT_FALSE(reopened.boolean("app.tarnel.direct.off"));
    EXPECT_TRUE(reopened.contains("app.tarnel.direct.off"));
    EXPECT_EQ(reopened.integer("app.tarnel.direct.transportManifestRevision"), -7);
    EXPECT_EQ(reopened.integer("app.tarnel.direct.big"), INT64_MAX);
    EXPECT_EQ(reopened.integer("text.1"), 0);  // text that is not a number
    // A key set and then removed is gone after the reopen, not just in memory.
    EXPECT_FALSE(reopened.contains("app.tarnel.direct.removed"));
    EXPECT_EQ(reopened.string("app.tarnel.direct.removed"), std::nullopt);
}

// Under any umask the folder is 0700 and the file 0600, from before the first
// write and after every one, also when the user removed the file meanwhile.
TEST(QSettingsStoreTest, TheFileIsPrivateWhateverTheUmask) {
    const testing::TemporaryDirectory home;
    const std::filesystem::path folder = home.path() / "config" / "Tarnel Direct";
    const std::filesystem::path file = folder / "settings.ini";
    // With umask 0, default creation modes pass through unmasked, so the private modes checked
    // below must come from the store itself.
    const ScopedUmask umask(0);
    QSettingsStore settings(file);
    EXPECT_EQ(modeOf(home.path() / "config"), 0700u);  // a missing parent is made private too
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    settings.set("app.tarnel.direct.language", std::string("ru"));
    EXPECT_EQ(modeOf(file), 0600u);
    // The file is deleted behind the store's back, and the next set must recreate it at 0600.
    std::filesystem::remove(file);
    settings.set("app.tarnel.direct.selectedRouteID", std::string("RO:hysteria2"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    // A second instance reads the recreated file, proving the write after the deletion reached
    // disk.
    EXPECT_EQ(QSettingsStore(file).string("app.tarnel.direct.selectedRouteID"), "RO:hysteria2");
}

// Within a batch, nested ones too, every change reads back at once but the
// file stays as it was; the outermost batch's end writes them all, private.
TEST(QSettingsStoreTest, ABatchWritesTheFileOnceAtItsEnd) {
    const testing::TemporaryDirectory home;
    const std::filesystem::path file = home.path() / "Tarnel Direct" / "settings.ini";
    QSettingsStore settings(file);
    settings.set(kLegacyKey, std::string("https://sub.tarnel.test/sub/f/tok.txt"));
    const auto written = [&file] { return files::readIfExists(file).value_or(""); };
    // Taken after a first set, which has already written the file.
    const std::string before = written();
    {
        const Settings::Batch batch(settings);
        settings.remove(kLegacyKey);
        {
            // Batches nest: the inner one's end writes nothing while the outer one is open.
            const Settings::Batch inner(settings);
            settings.set("app.tarnel.direct.selectedRouteID", std::string("RO:hysteria2"));
        }
        settings.set("app.tarnel.direct.automaticCrossNodeSelection", false);
        EXPECT_FALSE(settings.contains(kLegacyKey));
        EXPECT_EQ(settings.string("app.tarnel.direct.selectedRouteID"), "RO:hysteria2");
        // Reads see every change while the outer batch is open, yet the file is unchanged.
        EXPECT_EQ(written(), before);
    }
    EXPECT_EQ(modeOf(file), 0600u);
    const QSettingsStore reopened(file);
    EXPECT_FALSE(reopened.contains(kLegacyKey));
    EXPECT_EQ(reopened.string("app.tarnel.direct.selectedRouteID"), "RO:hysteria2");
    EXPECT_TRUE(reopened.contains("app.tarnel.direct.automaticCrossNodeSelection"));
}

// The user's own file and folder with wider modes that no one else may write
// are read, and made private.
TEST(QSettingsStoreTest, TheUsersOwnWiderFileAndFolderAreReadAndMadePrivate) {
    const testing::TemporaryDirectory home;
    const std::filesystem::path folder = home.path() / "Tarnel Direct";
    const std::filesystem::path file = folder / "settings.ini";
    // A 0755 folder and a 0644 file are wider than private but writable only by their owner, so
    // they are accepted and then narrowed.
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    files::writeAtomically(file, kPlanted, 0644);

    const QSettingsStore settings(file);
    EXPECT_EQ(settings.string(kLegacyKey), "https://planted.test/sub");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
}

// A settings file or folder that someone else may have written is never read
// nor changed: the store starts empty, keeps what it is given in memory only,
// and the log says why.
TEST(QSettingsStoreTest, AFileOrFolderSomeoneElseMayHaveWrittenIsRefusedUnread) {
    // Handing a file to another uid with chown needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file is made with chown";
    struct Case {
        std::string name;
        // Puts the planted file (and whatever stands around it) in place.
        std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)> plant;
        std::string reason;
    };
    // A sibling name beside the folder, used as the target of the two link cases.
    const std::string elsewhere = "elsewhere";
    // Each case plants the file or folder one way and gives the reason the log must name. A
    // group-writable 0620 file also reports writable_by_others, and {folder} is replaced by the
    // folder path below.
    const std::vector<Case> cases = {
        {"writable by others",
         [](const auto&, const auto& file) { files::writeAtomically(file, kPlanted, 0666); },
         "writable_by_others mode=0666"},
        {"writable by its group",
         [](const auto&, const auto& file) { files::writeAtomically(file, kPlanted, 0620); },
         "writable_by_others mode=0620"},
        {"another user's",
         [](const auto&, const auto& file) {
             files::writeAtomically(file, kPlanted, 0600);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         "other_owner uid=65534"},
        {"a link to the user's own file",
         [&](const auto& folder, const auto& file) {
             files::writeAtomically(folder.parent_path() / elsewhere, kPlanted, 0600);
             std::filesystem::create_symlink(folder.parent_path() / elsewhere, file);
         },
         "link"},
        {"a second name of a file",
         [&](const auto& folder, const auto& file) {
             files::writeAtomically(folder.parent_path() / elsewhere, kPlanted, 0600);
             std::filesystem::create_hard_link(folder.parent_path() / elsewhere, file);
         },
         "hard_linked"},
        {"a FIFO", [](const auto&, const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "not_regular_file"},
        {"in another user's folder",
         [](const auto& folder, const auto& file) {
             files::writeAtomically(file, kPlanted, 0600);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         "folder error=use the folder {folder} (owned by user 65534): Operation not permitted"},
        {"in a folder that is a link",
         [&](const auto& folder, const auto& file) {
             files::writeAtomically(file, kPlanted, 0600);
             const std::filesystem::path real = folder.parent_path() / elsewhere;
             // The real folder moves aside and a directory symlink takes its name, so the same
             // file is reached only through a link.
             std::filesystem::rename(folder, real);
             std::filesystem::create_directory_symlink(real, folder);
         },
         "folder error=open {folder}: Not a directory"},
    };
    for (const Case& c : cases) {
        const testing::TemporaryDirectory home;
        const std::filesystem::path folder = home.path() / "Tarnel Direct";
        const std::filesystem::path file = folder / "settings.ini";
        std::filesystem::create_directory(folder);
        // Each case starts from a private folder, so only what the case plants can cause the
        // refusal.
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        c.plant(folder, file);
        // Taken before the store opens: the inode, mode and owner compared afterwards must match,
        // showing nothing was replaced or changed.
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0) << c.name;
        const mode_t folderMode = modeOf(folder);

        const ScopedLogCapture log;
        QSettingsStore settings(file);
        EXPECT_EQ(settings.string(kLegacyKey), std::nullopt) << c.name;
        EXPECT_FALSE(settings.contains(kLegacyKey)) << c.name;
        // A refused store still takes sets and removes in memory, and a boolean true reads back as
        // the string "true".
        settings.set("app.tarnel.direct.automaticCrossNodeSelection", true);
        settings.set("app.tarnel.direct.language", std::string("ru"));
        settings.remove("app.tarnel.direct.language");
        EXPECT_TRUE(settings.boolean("app.tarnel.direct.automaticCrossNodeSelection")) << c.name;
        EXPECT_EQ(settings.string("app.tarnel.direct.automaticCrossNodeSelection"), "true") << c.name;
        EXPECT_FALSE(settings.contains("app.tarnel.direct.language")) << c.name;

        std::string reason = c.reason;
        // 8 is the length of "{folder}".
        if (const auto at = reason.find("{folder}"); at != std::string::npos) reason.replace(at, 8, folder.string());
        // Exactly one error entry is logged, naming the reason and the file path.
        EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{"app.tarnel.direct", "settings", LogLevel::error,
                                                         "settings_file_refused reason=" + reason +
                                                             " path=" + file.string()}}))
            << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        EXPECT_EQ(modeOf(folder), folderMode) << c.name;
        // Only a regular file is read back, since opening the FIFO to read would block without a
        // writer.
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(files::readIfExists(file), kPlanted) << c.name;
        }
        // One entry in the folder means no temporary or extra file was left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << c.name << ": nothing added";
    }
}

}  // namespace
}  // namespace tarnel
