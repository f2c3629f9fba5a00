// Where services.toml lives, and loading and saving it whole.
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/tempname.hpp"
#include "core/text.hpp"
#include "core/xdg.hpp"

namespace tarvelo::config {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFileName = "services.toml";
constexpr const char* kTempSuffix = "tmp";

Error os_error(int err) {
    return fail(std::strerror(err));
}

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    // Read straight into the string, sized by the file's length; a file that grows meanwhile is still
    // read to its end.
    std::string data;
    struct stat st;
    size_t capacity = 65536;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 1;
    size_t used = 0;
    for (;;) {
        if (used == data.size()) data.resize(std::max(capacity, data.size() * 2));
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
}

// Writes everything, repeating short and interrupted writes. Gives 0 or the errno.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Follows a chain of symbolic links named by `path`, so a save replaces the link's target and the link
// stays. A missing end of the chain is where the new file goes.
Result<fs::path> resolve_links(fs::path path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return os_error(errno);
        }
        if (!S_ISLNK(st.st_mode)) return path;
        if (hops >= 40) return os_error(ELOOP);
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n;
        while ((n = ::readlink(path.c_str(), buf.data(), buf.size())) == static_cast<ssize_t>(buf.size())) {
            buf.resize(buf.size() * 2);
        }
        if (n < 0) return os_error(errno);
        const fs::path link(std::string(buf.data(), static_cast<size_t>(n)));
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
}

// A device or pipe named services.toml is written as it stands.
Result<void> write_in_place(const fs::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    const int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0 && errno != EINTR) return os_error(errno);
    if (err != 0) return os_error(err);
    return {};
}

// Writes a temporary file beside the target and renames it over the target, so a crash or a full disk
// never leaves a partial file. `mode` is the existing file's permission bits, or -1 for a new file.
Result<void> write_replacing(const fs::path& target, std::string_view data, int mode) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // The folder is opened before anything changes: once the rename is done the save has happened, and a
    // folder that can't be opened (one its user may write but not read) or flushed costs durability only.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto close_dir = [dir] {
        if (dir >= 0) ::close(dir);
    };
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / tempname::make(target.filename().string(), kTempSuffix);
        // A new file gets 0666 less the umask from the kernel; an existing one's bits are set below.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode < 0 ? 0666 : 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            const int err = errno;
            close_dir();
            return os_error(err);
        }
    }
    const auto abandon = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        close_dir();
        return os_error(err);
    };
    if (int err = write_all(fd, data)) return abandon(err);
    if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
    if (::fsync(fd) != 0) return abandon(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return abandon(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
    if (dir >= 0) (void)::fsync(dir);
    close_dir();
    return {};
}

}  // namespace

Result<fs::path> config_dir() {
    auto base = xdg::config_home();
    if (!base) return fail("no config folder on this system");
    return *base / TARVELO_APP_ID;
}

Result<fs::path> config_path() {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    return *dir / kFileName;
}

namespace {

// services.toml's path and bytes; no bytes when there is no file.
struct FileText {
    fs::path path;
    std::optional<std::string> text;
};

Result<FileText> read_config_file() {
    auto path = config_path();
    if (!path) return fail(path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return FileText{std::move(*path), std::nullopt};
    auto data = read_file(*path);
    if (!data) return fail(data.error());
    return FileText{std::move(*path), std::move(*data)};
}

}  // namespace

Result<Config> load() {
    auto file = read_config_file();
    if (!file) return fail(file.error());
    if (!file->text) return default_config();
    return parse_owned(std::move(*file->text), file->path.string());
}

Result<Config> Loader::load() {
    auto file = read_config_file();
    if (!file) return fail(file.error());
    if (!file->text) return default_config();
    if (!outcome_ || path_ != file->path.native() || text_ != *file->text) {
        outcome_ = parse(*file->text, file->path.string());
        path_ = file->path.native();
        text_ = std::move(*file->text);
    }
    return *outcome_;
}

Result<void> save(const Config& config) {
    const auto dir = config_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(ec.message());

    const auto text = serialize(config);
    if (!text) return fail(text.error());

    const auto target = resolve_links(*dir / kFileName);
    if (!target) return fail(target.error());
    struct stat st;
    if (::stat(target->c_str(), &st) != 0) {
        if (errno != ENOENT) return os_error(errno);
        return write_replacing(*target, *text, -1);
    }
    if (S_ISREG(st.st_mode)) {
        // The rename would replace a file its user made read-only; the folder's rights don't speak for
        // the file's.
        if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
        return write_replacing(*target, *text, static_cast<int>(st.st_mode & 07777));
    }
    return write_in_place(*target, *text);
}

void remove_stale_temporaries() {
    const auto dir = config_dir();
    if (!dir) return;
    const auto target = resolve_links(*dir / kFileName);
    if (!target) return;
    const fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();
    tempname::remove_stale(folder, target->filename().string(), kTempSuffix);
}

}  // namespace tarvelo::config
