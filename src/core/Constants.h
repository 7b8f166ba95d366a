#pragma once
// Process-wide constants and paths. Values computed on first use are computed exactly once per process,
// thread-safely, by whichever thread touches them first.
#include <filesystem>
#include <string>

namespace kt {

inline constexpr const char* RECORDER_APP_NAME = "Kestrio Tallywick";
inline constexpr const char* SERVER_DATA_NAME = "Kestrio Tallywick Server";
inline constexpr double RECORDING_MAX_SECONDS = 14400;  // four hours

// $XDG_DATA_HOME (default ~/.local/share) + "Kestrio Tallywick"; created 0700 on first use, an existing
// folder keeps its permissions. A failure to create it is ignored.
const std::filesystem::path& APP_DIR();
// $XDG_DATA_HOME (default ~/.local/share) + "Kestrio Tallywick Server": the bundled local backend's data
// when it is given no other folder. Not created here (the backend creates it).
const std::filesystem::path& SERVER_DATA_DIR();
// APP_DIR() + "recordings". Not created here (the controller creates it at launch).
const std::filesystem::path& RECORDINGS_DIR();
// APP_DIR() + "session.json". Not created here.
const std::filesystem::path& SESSION_FILE();
// The pretty host name, else the host name, else "my Mac".
const std::string& COMPUTER_NAME();

// Build settings (see the top-level CMakeLists.txt).
const std::string& TALLYWICK_URL();
const std::string& OS_BASE();
const std::string& SPEECH_BASE();
// The short version; "dev" when the build has none.
const std::string& APP_VERSION();

namespace detail {
// Exposed for tests: the computations behind APP_DIR() and COMPUTER_NAME().
std::filesystem::path computeAppDir();
// $XDG_DATA_HOME when it is absolute, else homeDir()/.local/share.
std::filesystem::path dataHome();
// $HOME, or the home folder of the user database when HOME is unset or empty.
std::filesystem::path homeDir();
std::string computeComputerName(const std::filesystem::path& machineInfo = "/etc/machine-info");
// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string validUtf8(const std::string& s);
}  // namespace detail

}  // namespace kt
