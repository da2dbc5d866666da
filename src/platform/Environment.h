#pragma once
// Bounded reads of the process environment.

#include <cstddef>
#include <optional>
#include <string>

namespace kobu::platform {

enum class EnvironmentRead { Found, Missing, TooLong, Unconvertible };

// Reads a variable as the daemon's text. On POSIX the value's bytes come as they are,
// whatever their encoding, so a file name that is not UTF-8 still names its file; on
// Windows the wide value is converted to UTF-8. The value must fit a buffer of
// `bufferChars` wide characters, the terminator included; on POSIX the characters are
// counted as that conversion would count them (an ill-formed sequence counts as one).
// `value` is written only when the result is Found.
EnvironmentRead readEnvironmentVariable(const std::string& name, std::string& value, std::size_t bufferChars);

// The variable that names the user's profile folder where USERPROFILE is not set: "HOME"
// on POSIX systems; none (null) on Windows, where USERPROFILE is the profile folder.
const char* profileFolderFallbackVariable();

// Sets a variable of this process's environment, for the programs it starts. Not for
// processes with more than one thread.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

// Where a daemon started on demand logs when its starter names no log file: on POSIX
// $XDG_STATE_HOME/kobu/daemon.log, else $HOME/.local/state/kobu/daemon.log (a relative
// XDG_STATE_HOME is ignored, as the convention asks); on Windows
// %LOCALAPPDATA%\kobu\daemon.log. None when the variables it comes from are unset or empty.
struct DefaultLogPlace {
    std::string folder;  // the "kobu" folder
    std::string file;    // daemon.log in it
};
std::optional<DefaultLogPlace> defaultDaemonLogPlace();

}  // namespace kobu::platform
