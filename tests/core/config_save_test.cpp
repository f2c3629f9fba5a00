// Saving services.toml: the replacement by rename, and the failures that must leave the old file alone.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/config_support.hpp"

namespace tarvelo::config {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// sample() builds a config with one project whose name can change, so two saves write different
// bytes. folder_entries lists a folder's names in sorted order, to prove that no temporary file is
// left.
class Save : public testing::ConfigHome {
protected:
    static Config sample(const std::string& name = "Web") {
        Config c;
        c.projects = {{"p1", name}};
        return c;
    }

    std::vector<std::string> folder_entries(const fs::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Keeps the permission bits together with the setuid, setgid and sticky bits, and drops the
// file-type bits.
mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST_F(Save, FirstSaveCreatesFoldersAndAFileUnderTheUmask) {
    // Removing root forces save to create both XDG_CONFIG_HOME and the app folder. With umask 027
    // the file gets 0666 & ~027 = 0640 and the folder gets 0777 & ~027 = 0750.
    fs::remove_all(root);
    const mode_t old = ::umask(027);
    const auto r = save(sample());
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(read_bytes(file), serialize(sample()).value());
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"services.toml"});
}

TEST_F(Save, ReplacesTheFileAndKeepsItsPermissionBits) {
    // An existing file with mode 0604 must keep that mode after its content is replaced.
    write_file("# hand-written\ninterval_secs = 99\n");
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    ASSERT_TRUE(save(sample()).ok());
    EXPECT_EQ(read_bytes(file), serialize(sample()).value());
    EXPECT_EQ(mode_of(file), 0604u);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"services.toml"});
}

TEST_F(Save, UnwritableConfigLeavesTheFileAlone) {
    write_file("interval_secs = 99\n");
    Config big = sample();
    // 2^63 does not fit a signed 64-bit TOML integer, and a null parameter cannot be written. Both
    // fail while serializing, so the file on disk is never touched.
    big.interval_secs = 9223372036854775808u;
    Config null_param = sample();
    null_param.accounts.push_back({"a", "A", "github", Value::parse(R"({"token_hint": null})")});
    for (const Config& c : {big, null_param}) {
        EXPECT_FALSE(save(c).ok());
        EXPECT_EQ(read_bytes(file), "interval_secs = 99\n");
    }
}

TEST_F(Save, SymbolicLinkStaysAndItsTargetIsReplaced) {
    // The chain is file → ../hop.toml → dotfiles/tarvelo/real.toml. Each relative link resolves
    // against its own folder. Save must replace only the final target and leave both links as they
    // are.
    const fs::path elsewhere = root / "dotfiles" / "tarvelo";
    fs::create_directories(elsewhere);
    fs::create_directories(dir);
    write_bytes(elsewhere / "real.toml", "interval_secs = 99\n");
    ASSERT_EQ(::chmod((elsewhere / "real.toml").c_str(), 0600), 0);
    // A relative link, resolved against the link's own folder, through a second link.
    fs::create_symlink("dotfiles/tarvelo/real.toml", root / "hop.toml");
    fs::create_symlink("../hop.toml", file);

    ASSERT_TRUE(save(sample()).ok());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "../hop.toml");
    EXPECT_EQ(read_bytes(elsewhere / "real.toml"), serialize(sample()).value());
    EXPECT_EQ(mode_of(elsewhere / "real.toml"), 0600u);
    // Nothing else appears in the target's folder, so no temporary file is left next to the target
    // either.
    EXPECT_EQ(folder_entries(elsewhere), std::vector<std::string>{"real.toml"});
    EXPECT_EQ(load().value(), sample());
}

TEST_F(Save, DanglingLinkCreatesItsTarget) {
    fs::create_directories(dir);
    // A link whose target does not exist yet: save creates the target file and keeps the link.
    fs::create_symlink(root / "new.toml", file);
    ASSERT_TRUE(save(sample()).ok());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_bytes(root / "new.toml"), serialize(sample()).value());
}

// Each case makes save fail at a filesystem step. The error must be exactly the strerror text for
// that errno.
TEST_F(Save, StructuralFailuresGiveTheSystemText) {
    struct Case {
        const char* name;
        std::function<void(Save&)> arrange;
        int err;
    };
    const Case cases[] = {
        {"folder where the file should be", [](Save& t) { fs::create_directories(t.file); }, EISDIR},
        {"path through a regular file",
         [](Save& t) {
             write_bytes(t.root / "plain", "x");
             // Points XDG_CONFIG_HOME below a regular file, so creating the folders fails with
             // ENOTDIR.
             setenv("XDG_CONFIG_HOME", (t.root / "plain" / "sub").c_str(), 1);
         },
         ENOTDIR},
        {"link to a full device",
         [](Save& t) {
             fs::create_directories(t.dir);
             // Writes to /dev/full fail with ENOSPC. Since it is not a regular file, it is written
             // in place rather than replaced.
             fs::create_symlink("/dev/full", t.file);
         },
         ENOSPC},
        {"link loop",
         [](Save& t) {
             fs::create_directories(t.dir);
             // A link that points to itself makes resolving it fail with ELOOP.
             fs::create_symlink(t.file, t.file);
         },
         ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change both the folder tree and XDG_CONFIG_HOME, so each case starts again from an
        // empty root.
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        c.arrange(*this);
        const auto r = save(sample());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::strerror(c.err));
    }
    // The device is written in place, as it stands, and stays a device.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST_F(Save, NonRegularTargetIsWrittenInPlace) {
    fs::create_directories(dir);
    // /dev/null takes any write, so the in-place write succeeds, and the link and the device both
    // stay.
    fs::create_symlink("/dev/null", file);
    ASSERT_TRUE(save(sample()).ok());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Runs `body` in a forked child and gives the text it returned. Gives nullopt when the child exits
// with 77: what this machine doesn't allow is then a skip, not a failure.
std::optional<std::string> in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The parent reads the child's text through the pipe and its outcome through the exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // Reads until end of file. That only arrives once every write end is closed, which is why the
    // parent closed its own before reading.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 77 is the child's signal for "not allowed here", and it becomes nullopt so the
    // caller can skip.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child process failed";
    return out;
}

// Runs `body` in a child process with a mount namespace of its own; its text is empty on success.
// Gives nullopt when this machine allows no such namespace.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& body) {
    return in_child([&]() -> std::string {
        // Gives the child its own mount table, so mounts made in it do not change the test
        // machine.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Makes every mount private. Without this, a mount under a shared parent could spread back
        // to the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making mounts private: ") + std::strerror(errno);
        }
        return body();
    });
}

// Runs `body` in a child process that has dropped to an unprivileged user (root may write anywhere, so
// access rules only show without it). Gives nullopt when the process can't change its user.
constexpr uid_t kUnprivileged = 65534;
std::optional<std::string> as_unprivileged(const std::function<std::string()>& body) {
    return in_child([&]() -> std::string {
        // The order is required: once setuid drops to the unprivileged id, the process can no
        // longer change its groups or group id.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0) {
            ::_exit(77);
        }
        return body();
    });
}

void give_to_unprivileged(const std::vector<fs::path>& paths) {
    // Gives the paths to the unprivileged id, so the child owns the folder it saves into.
    for (const auto& p : paths) ASSERT_EQ(::chown(p.c_str(), kUnprivileged, kUnprivileged), 0) << p;
}

TEST_F(Save, FolderItsUserMayWriteButNotReadStillSaves) {
    write_file("interval_secs = 99\n");
    give_to_unprivileged({root, dir, file});
    // Mode 0300 allows writing and searching but not listing. Save must manage without reading the
    // folder's entries.
    ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
    const auto out = as_unprivileged([] {
        const auto r = save(sample("After"));
        return r.ok() ? std::string() : r.error();
    });
    // Sets the folder back to 0700 before the skip check, so it has its normal mode whatever the
    // child did.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    if (!out) GTEST_SKIP() << "cannot drop to an unprivileged user here";
    EXPECT_EQ(*out, "");
    EXPECT_EQ(read_bytes(file), serialize(sample("After")).value());
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"services.toml"});
}

TEST_F(Save, ReadOnlyFileIsRefusedWithTheSystemText) {
    write_file("interval_secs = 99\n");
    give_to_unprivileged({root, dir, file});
    // The folder is still owned and writable by the child, so a replace by rename could succeed.
    // Save must refuse a file its user cannot write and report EACCES.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const auto out = as_unprivileged([] {
        const auto r = save(sample("After"));
        return r.ok() ? std::string("saved") : r.error();
    });
    if (!out) GTEST_SKIP() << "cannot drop to an unprivileged user here";
    EXPECT_EQ(*out, std::strerror(EACCES));
    EXPECT_EQ(read_bytes(file), "interval_secs = 99\n");
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"services.toml"});

    // Root may write any file, and still does.
    if (::geteuid() == 0) {
        ASSERT_TRUE(save(sample("After")).ok());
        EXPECT_EQ(read_bytes(file), serialize(sample("After")).value());
        EXPECT_EQ(mode_of(file), 0444u);
    }
}

TEST_F(Save, FullDiskLeavesTheOldFileByteIdentical) {
    // Runs inside a private mount namespace with a 64 KiB tmpfs, so the disk can really be filled.
    const fs::path disk = root / "disk";
    fs::create_directories(disk);
    const auto result = in_mount_namespace([&]() -> std::string {
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return std::string("mount tmpfs: ") + std::strerror(errno);
        }
        setenv("XDG_CONFIG_HOME", disk.c_str(), 1);
        // TARVELO_APP_ID is the name of the app's own folder under XDG_CONFIG_HOME.
        const fs::path target = disk / TARVELO_APP_ID / "services.toml";
        if (auto r = save(sample("Before")); !r.ok()) return "first save: " + r.error();
        const std::string before = read_bytes(target);

        // Fill the disk to the last byte.
        const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Whole 4 KiB blocks are written first, then single bytes, until even the last partial
        // block is used.
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "x", 1) > 0) {
        }
        ::close(fd);

        // The longer project name makes the new text bigger than the old, so it cannot fit in the
        // old file's space.
        const auto r = save(sample("After, with a longer name than before"));
        if (r.ok()) return "the save reported success on a full disk";
        if (r.error() != std::strerror(ENOSPC)) return "unexpected error: " + r.error();
        if (read_bytes(target) != before) return "the old content changed";
        size_t entries = 0;
        // Exactly one entry means only services.toml remains, with no temporary file left after
        // the failed write.
        for (const auto& e : fs::directory_iterator(target.parent_path())) {
            (void)e;
            ++entries;
        }
        if (entries != 1) return "a temporary file was left behind";
        return {};
    });
    if (!result) GTEST_SKIP() << "no mount namespace on this machine (unshare refused)";
    EXPECT_EQ(*result, "");
}

// A relative or empty XDG_CONFIG_HOME is ignored in favour of $HOME/.config, and an absolute one
// is used as given.
TEST_F(Save, ConfigFolderFollowsTheEnvironment) {
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(config_dir().value(), fs::path("/home/someone/.config") / TARVELO_APP_ID);
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(config_path().value(), fs::path("/home/someone/.config") / TARVELO_APP_ID / "services.toml");
    setenv("XDG_CONFIG_HOME", "/x", 1);
    EXPECT_EQ(config_dir().value(), fs::path("/x") / TARVELO_APP_ID);

    // No HOME and a user id without an account entry: no folder at all. Runs in a child that drops to
    // such a user id, so the test process keeps its own.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    const auto out = in_child([]() -> std::string {
        // This user id has no account entry, so without HOME no home folder can be found. load,
        // save and config_dir must all give the same error text.
        if (::setuid(2147480000) != 0) ::_exit(77);
        const auto load_result = load();
        const auto save_result = save(Config{});
        std::string text = config_dir().ok() ? "found a folder" : config_dir().error();
        text += "|" + (load_result.ok() ? "loaded" : load_result.error());
        text += "|" + (save_result.ok() ? "saved" : save_result.error());
        return text;
    });
    // HOME is set back by hand; XDG_CONFIG_HOME is put back by ConfigHome::TearDown.
    if (home) setenv("HOME", saved_home.c_str(), 1);
    if (!out) GTEST_SKIP() << "cannot change the user id here";
    const std::string none = "no config folder on this system";
    EXPECT_EQ(*out, none + "|" + none + "|" + none);
}

}  // namespace
}  // namespace tarvelo::config
