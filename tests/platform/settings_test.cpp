/*
 * Tests the in-memory settings store: how one stored value reads as text, as a boolean and as an
 * integer, and how the store records its writes. `MemorySettings` starts from given values, keeps
 * an ordered list of changes, and counts the file writes a file-backed store would make.
 * `Settings::Batch` is a scoped object that holds its changes back, so that only the outermost
 * batch's end writes, and only if something changed.
 */
#include "platform/settings/memory_settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace tarnel {
namespace {

TEST(SettingValueTest, ReadsAsEachKindTheWayThePlatformConverts) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        SettingValue value;
        std::string text;
        bool boolean;
        std::int64_t integer;
    };
    // The booleans go by the first characters. "+0" reads false, since a sign and zeros leave
    // nothing, while " 0y" reads true, since "y" follows the zero. Integers read leading spaces, a
    // sign and digits up to the first other character ("7.9" gives 7, "- 1" gives 0). Values past
    // the 64-bit range are clamped to its ends.
    const Case cases[] = {
        {std::string("abc"), "abc", false, 0},
        {std::string(""), "", false, 0},
        {std::string("7"), "7", true, 7},
        {std::string("  -12abc"), "  -12abc", true, -12},
        {std::string("+0"), "+0", false, 0},
        {std::string("007"), "007", true, 7},
        {std::string("7.9"), "7.9", true, 7},
        {std::string("YES"), "YES", true, 0},
        {std::string("true"), "true", true, 0},
        {std::string("false"), "false", false, 0},
        {std::string("no"), "no", false, 0},
        {std::string(" 0y"), " 0y", true, 0},
        {std::string("- 1"), "- 1", false, 0},
        {std::string("9223372036854775807"), "9223372036854775807", true, max},
        {std::string("9223372036854775808"), "9223372036854775808", true, max},
        {std::string("-9223372036854775808"), "-9223372036854775808", true, min},
        {std::string("-99999999999999999999"), "-99999999999999999999", true, min},
        {true, "1", true, 1},
        {false, "0", false, 0},
        {std::int64_t{42}, "42", true, 42},
        {std::int64_t{-3}, "-3", true, -3},
        {std::int64_t{0}, "0", false, 0},
    };
    for (const Case& c : cases) {
        // Booleans show as "1" and "0", integers in decimal.
        const std::string shown = settingText(c.value);
        EXPECT_EQ(shown, c.text);
        EXPECT_EQ(settingBoolean(c.value), c.boolean) << shown;
        EXPECT_EQ(settingInteger(c.value), c.integer) << shown;
    }
}

TEST(MemorySettingsTest, ReadsAbsentKeysAsThePlatformsDefaults) {
    // A store with no starting values.
    const MemorySettings settings;
    EXPECT_EQ(settings.string("k"), std::nullopt);
    EXPECT_FALSE(settings.boolean("k"));
    EXPECT_EQ(settings.integer("k"), 0);
    EXPECT_FALSE(settings.contains("k"));
}

TEST(MemorySettingsTest, RecordsEveryWriteAndRemovalInOrderButNotItsStartingValues) {
    // Starting values are readable, and an integer also reads as its text, but they are not
    // changes.
    MemorySettings settings({{"legacy", std::int64_t{7}}, {"kept", std::string("x")}});
    EXPECT_EQ(settings.integer("legacy"), 7);
    EXPECT_EQ(settings.string("legacy"), "7");

    settings.set("route", std::string("a"));
    settings.remove("legacy");
    // Removing a key that was never there is still recorded as a change.
    settings.remove("never-there");
    settings.set("route", true);

    using Change = MemorySettings::Change;
    const std::vector<Change> expected = {
        {"route", SettingValue(std::string("a"))},
        {"legacy", std::nullopt},
        {"never-there", std::nullopt},
        {"route", SettingValue(true)},
    };
    // The two writes of "route" stay as two changes in order; a removal carries nullopt.
    EXPECT_EQ(settings.changes(), expected);
    EXPECT_FALSE(settings.contains("legacy"));
    EXPECT_TRUE(settings.boolean("route"));
    // A boolean stored and read back as text is "1".
    EXPECT_EQ(settings.string("route"), "1");
    EXPECT_EQ(settings.string("kept"), "x");
}

// The file writes a store with a file would make: one per change outside a
// batch, one per outermost batch that changed anything, whether it ends
// normally or by an exception; after either, a change is written at once.
TEST(MemorySettingsTest, ABatchHoldsItsChangesForOneWriteAtItsEnd) {
    MemorySettings settings;
    settings.set("a", true);
    settings.remove("a");
    // Outside a batch each set or remove writes at once.
    EXPECT_EQ(settings.fileWrites(), 2U);

    { const Settings::Batch unchanged(settings); }
    EXPECT_EQ(settings.fileWrites(), 2U);

    {
        const Settings::Batch outer(settings);
        settings.set("a", std::string("x"));
        {
            const Settings::Batch inner(settings);
            settings.remove("b");
        }
        // The inner batch ends inside the outer one and so writes nothing.
        EXPECT_EQ(settings.fileWrites(), 2U) << "the inner batch's end";
        settings.set("c", std::int64_t{3});
        // The new value is readable at once, before the batch has written it.
        EXPECT_EQ(settings.string("a"), "x") << "read back within the batch";
    }
    // One write for the outer batch's three changes.
    EXPECT_EQ(settings.fileWrites(), 3U);

    EXPECT_THROW(
        {
            const Settings::Batch batch(settings);
            settings.set("d", false);
            throw std::runtime_error("half-way");
        },
        std::runtime_error);
    // The batch's destructor still writes when it is left by the exception.
    EXPECT_EQ(settings.fileWrites(), 4U) << "what the batch changed before the exception";
    EXPECT_TRUE(settings.contains("d"));
    settings.remove("d");
    // With no batch open, a change is written at once again.
    EXPECT_EQ(settings.fileWrites(), 5U);
}

}  // namespace
}  // namespace tarnel
