#include "app/state/qsettings_store.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <type_traits>

#include "common/base/log.hpp"
#include "platform/settings/settings_file.hpp"
#include "platform/user_directories.hpp"

namespace tarnel {

namespace {

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QVariant toVariant(const SettingValue& value) {
    return std::visit(
        [](const auto& stored) -> QVariant {
            using Stored = std::decay_t<decltype(stored)>;
            if constexpr (std::is_same_v<Stored, std::string>) {
                return toQString(stored);
            } else if constexpr (std::is_same_v<Stored, bool>) {
                return QVariant(stored);
            } else {
                return QVariant(static_cast<qlonglong>(stored));
            }
        },
        value);
}

}  // namespace

QSettingsStore::QSettingsStore(const std::filesystem::path& file) : file_(file) {
    if (const std::optional<std::string> refusal = SettingsFile::prepare(file)) {
        static const Log log("app.tarnel.direct", "settings");
        log.error("settings_file_refused reason=" + *refusal + " path=" + file.string());
        return;
    }
    settings_ = std::make_unique<QSettings>(toQString(file.string()), QSettings::IniFormat);
}

QSettingsStore::~QSettingsStore() = default;

std::filesystem::path QSettingsStore::defaultFile() {
    return UserDirectories::preferences() / "Tarnel Direct" / "settings.ini";
}

std::optional<std::string> QSettingsStore::string(std::string_view key) const {
    if (!settings_) {
        const auto found = memory_.find(key);
        if (found == memory_.end()) return std::nullopt;
        return found->second;
    }
    const QVariant value = settings_->value(toQString(key));
    if (!value.isValid()) return std::nullopt;
    // Text in the file, or the value as written until the file is read again:
    // its text in both cases ("true", "7", ...).
    return value.toString().toStdString();
}

bool QSettingsStore::boolean(std::string_view key) const {
    const std::optional<std::string> text = string(key);
    return text && settingBoolean(*text);
}

std::int64_t QSettingsStore::integer(std::string_view key) const {
    const std::optional<std::string> text = string(key);
    return text ? settingInteger(*text) : 0;
}

bool QSettingsStore::contains(std::string_view key) const {
    if (!settings_) return memory_.contains(key);
    return settings_->contains(toQString(key));
}

void QSettingsStore::set(std::string_view key, const SettingValue& value) {
    if (key.empty()) return;
    if (!settings_) {
        // The text QSettings would read back.
        memory_.insert_or_assign(std::string(key), toVariant(value).toString().toStdString());
        return;
    }
    settings_->setValue(toQString(key), toVariant(value));
    changed();
}

void QSettingsStore::remove(std::string_view key) {
    // QSettings removes every key for an empty one.
    if (key.empty()) return;
    if (!settings_) {
        if (const auto found = memory_.find(key); found != memory_.end()) memory_.erase(found);
        return;
    }
    settings_->remove(toQString(key));
    changed();
}

// QSettings replaces the file through a new one that takes the mode of the
// file it replaces, or the umask's when there was none (the user removed it
// meanwhile): the mode is set back to 0600 after every write. The folder is
// 0700 throughout, so no one else can open the file in between.
void QSettingsStore::writeOut() noexcept {
    settings_->sync();
    SettingsFile::keepPrivate(file_);
}

}  // namespace tarnel
