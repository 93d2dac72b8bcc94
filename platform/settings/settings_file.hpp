#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The file that holds the user's settings, kept private to the user: its
// folder 0700 and the file 0600 whatever the umask, and a file that someone
// else may have written never read. Start-up moves the settings' old
// subscription keys into the keychain, so whoever can write this file could
// otherwise plant a subscription.
namespace tarnel::SettingsFile {

// Readies `file` before anything reads it: makes its folder (and missing
// parents) 0700, or sets the user's existing folder to 0700, then judges the
// file without reading it. A missing file is made empty with mode 0600, so
// that every later atomic write (which takes the mode of the file it
// replaces) keeps 0600; the user's own file with a wider mode that no one
// else may write is set to 0600.
//
// Gives nothing when the file may be used, else why it may not, as
// key=value text for the log: the folder is a link, not a directory,
// another user's or cannot be made ("folder error=..."); the file is a link
// ("link"), not a regular file ("not_regular_file"), another user's
// ("other_owner uid=N"), writable by its group or by others
// ("writable_by_others mode=0NNN"), has a second name ("hard_linked"), or
// cannot be looked at or made ("unusable error=..."). A refused file or
// folder is left exactly as it is.
[[nodiscard]] std::optional<std::string> prepare(const std::filesystem::path& file);

// After each write of `file`: sets the user's own regular file back to 0600
// when its mode is another (a writer that made it anew takes the umask's
// mode). Through a descriptor opened without following a link; anything
// else at the path is left alone. Never throws.
void keepPrivate(const std::filesystem::path& file) noexcept;

}  // namespace tarnel::SettingsFile
