/*
 * Reads $APPIMAGE and accepts it only as an absolute path that stat, which follows links, finds to
 * be a regular file.
 */
#include "core/appimage.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tarvelo::appimage {

std::optional<std::filesystem::path> appimage_path() {
    const char* value = std::getenv("APPIMAGE");
    if (value == nullptr || value[0] != '/') return std::nullopt;
    struct stat st {};
    if (::stat(value, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace tarvelo::appimage
