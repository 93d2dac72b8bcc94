#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/settings/settings.hpp"

class QSettings;

namespace tarnel {

// The user's settings in an INI file through QSettings. Values are kept as
// text, so every read converts as the platform's defaults do (settingText and
// its siblings): a value reads the same before and after the file is read
// again. Each write and removal is written out at once, or, within a batch,
// with the others at its end. Keys are plain names
// (QSettings reads "/" and "\\" as group separators); an empty key names
// nothing.
//
// The file is private (SettingsFile::prepare): its folder 0700, the file
// 0600 from before the first read and again after every write. A file or
// folder that someone else may have written is refused and never read: the
// store then starts empty and keeps its values in memory only, for this run,
// and the log says why ("settings_file_refused reason=... path=...").
class QSettingsStore final : public Settings {
public:
    // The settings of the INI file at `file`, made (empty, with its folder)
    // when missing.
    explicit QSettingsStore(const std::filesystem::path& file);
    ~QSettingsStore() override;
    QSettingsStore(const QSettingsStore&) = delete;
    QSettingsStore& operator=(const QSettingsStore&) = delete;

    // The user's file: "<config home>/Tarnel Direct/settings.ini".
    [[nodiscard]] static std::filesystem::path defaultFile();

    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override;
    [[nodiscard]] bool boolean(std::string_view key) const override;
    [[nodiscard]] std::int64_t integer(std::string_view key) const override;
    [[nodiscard]] bool contains(std::string_view key) const override;
    void set(std::string_view key, const SettingValue& value) override;
    void remove(std::string_view key) override;

private:
    void writeOut() noexcept override;

    std::filesystem::path file_;
    // None when the file was refused; the values are then in `memory_`, as text.
    std::unique_ptr<QSettings> settings_;
    std::map<std::string, std::string, std::less<>> memory_;
};

}  // namespace tarnel
