/*
 * Builds and parses names for hidden temporary files that embed the writer's pid and eight random
 * hex digits, and removes such files whose writer has died. make produces the name, writer_pid
 * checks a name against that exact shape and recovers the pid, and remove_stale scans a folder and
 * uses writer_pid and a liveness probe to pick what it unlinks.
 */
#include "core/tempname.hpp"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace tarvelo::tempname {
namespace {

constexpr size_t kRandomDigits = 8;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_live(pid_t pid) {
    // Signal 0 only probes: EPERM means the process exists but belongs to another user, so it
    // still counts as live.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string make(std::string_view name, std::string_view suffix) {
    uint32_t r = 0;
    static thread_local uint32_t fallback = 0;
    // When getrandom does not fill all four bytes, a per-thread counter scaled by a constant
    // stands in.
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = ++fallback * 2654435761u;
    return fmt::format(".{}.{}.{:08x}.{}", name, ::getpid(), r, suffix);
}

std::optional<pid_t> writer_pid(std::string_view file, std::string_view name, std::string_view suffix) {
    // "." name "." pid "." random "." suffix
    if (file.size() < 1 + name.size() + 1 || file[0] != '.' || file.substr(1, name.size()) != name) {
        return std::nullopt;
    }
    file.remove_prefix(1 + name.size());
    if (file.empty() || file[0] != '.') return std::nullopt;
    file.remove_prefix(1);
    const std::string tail = fmt::format(".{}", suffix);
    if (file.size() < tail.size() || file.substr(file.size() - tail.size()) != tail) return std::nullopt;
    file.remove_suffix(tail.size());
    // pid "." random
    if (file.size() < kRandomDigits + 2 || file[file.size() - kRandomDigits - 1] != '.') return std::nullopt;
    for (char c : file.substr(file.size() - kRandomDigits)) {
        if (!is_hex(c)) return std::nullopt;
    }
    const std::string_view digits = file.substr(0, file.size() - kRandomDigits - 1);
    // Leading zeros and more than ten digits are rejected, so only the form that make prints
    // parses.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    int64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

size_t remove_stale(const std::filesystem::path& folder, std::string_view name, std::string_view suffix) {
    size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const auto pid = writer_pid(file, name, suffix);
        // Names from this process and from live writers are kept.
        if (!pid || *pid == ::getpid() || is_live(*pid)) continue;
        struct stat st;
        // lstat does not follow a symlink, so a link with a matching name is never unlinked.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace tarvelo::tempname
