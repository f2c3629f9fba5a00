/*
 * Resolves the user's home, config and data folders from the environment, falling back to the
 * account database for the home folder. config_home and data_home both go through home when their
 * variable is unset or relative.
 */
#include "core/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarvelo::xdg {
namespace fs = std::filesystem;
namespace {

// A relative or empty value is ignored, as the base directory rules ask.
std::optional<fs::path> absolute_or(const char* variable, const char* below_home) {
    // Only a value starting with '/' counts as absolute.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
    auto base = home();
    if (!base) return std::nullopt;
    return *base / below_home;
}

}  // namespace

std::optional<fs::path> home() {
    if (const char* value = std::getenv("HOME"); value && *value) return fs::path(value);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when it has no limit, hence the fixed starting size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    // getpwuid_r reports ERANGE while the buffer is too small; the loop below doubles it until the
    // entry fits.
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    // found stays null when the uid has no entry.
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> config_home() {
    return absolute_or("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> data_home() {
    return absolute_or("XDG_DATA_HOME", ".local/share");
}

}  // namespace tarvelo::xdg
