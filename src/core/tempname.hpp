// Names of the hidden temporary files a save or a download writes beside its target. They carry the
// writer's pid, so files left by a killed writer can be told from those of one still at work.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::tempname {

// ".{name}.{pid}.{8 random hex digits}.{suffix}" for the calling process.
std::string make(std::string_view name, std::string_view suffix);

// The writer's pid when `file` is exactly such a name for `name` and `suffix`.
std::optional<pid_t> writer_pid(std::string_view file, std::string_view name, std::string_view suffix);

// Removes the regular files in `folder` named that way whose writer is no live process; nothing else.
// Gives how many went.
size_t remove_stale(const std::filesystem::path& folder, std::string_view name, std::string_view suffix);

}  // namespace tarvelo::tempname
