// Files of the update tests: an installed program and the release that replaces it, keys and signatures
// made by the real minisign tool, and the restart's stand-in shell.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace tarvelo::testing {

// The file's bytes in Base64 on one line, as the base64 tool writes them.
inline std::string base64_file(const std::filesystem::path& p) {
    std::string out;
    FILE* f = ::popen(("base64 -w0 " + p.string()).c_str(), "r");
    char buf[512];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) ::pclose(f);
    return out;
}

// A key pair without a password: <dir>/<name>.pub and <dir>/<name>.key.
inline bool minisign_keygen(const std::filesystem::path& dir, const std::string& name) {
    const std::string cmd = "minisign -G -W -f -p " + (dir / (name + ".pub")).string() + " -s " +
                            (dir / (name + ".key")).string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Signs `file` with <dir>/<key>.key into `signature`; `extra` adds options of minisign -S.
inline bool minisign_sign(const std::filesystem::path& dir, const std::string& key,
                          const std::filesystem::path& file, const std::filesystem::path& signature,
                          const std::string& extra = "") {
    const std::string cmd = "minisign -S " + extra + (extra.empty() ? "" : " ") + "-s " +
                            (dir / (key + ".key")).string() + " -m " + file.string() + " -x " +
                            signature.string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// In `dir`: the installed program app/tarvelo.AppImage ("echo old"), the release new.AppImage
// ("echo new") and `shell`, a stand-in for the restart that writes its arguments to `args`.
// Returns the installed program's path.
inline std::filesystem::path write_release_files(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "app");
    const auto old_image = dir / "app" / "tarvelo.AppImage";
    write_bytes(old_image, "#!/bin/sh\necho old\n");
    ::chmod(old_image.c_str(), 0750);
    write_bytes(dir / "new.AppImage", "#!/bin/sh\necho new\n");
    write_bytes(dir / "shell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args.part").string() +
                                   " && mv " + (dir / "args.part").string() + " " + (dir / "args").string() +
                                   "\n");
    ::chmod((dir / "shell").c_str(), 0755);
    return old_image;
}

}  // namespace tarvelo::testing
