// Temporary names that carry the writer's pid, and the start-up sweep of those a killed writer left.
#include "core/tempname.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/config_support.hpp"
#include "engine/updater.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
    // The child exits at once and waitpid reaps it, so the returned pid names no living process
    // unless the kernel hands it out again.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The names are sorted so the comparison with a sorted expected list does not depend on the order
// the directory iterator yields them in.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TempName, CarriesThePidAndReadsBack) {
    const std::string name = tempname::make("services.toml", "tmp");
    // rfind with position 0 can only match at the start, so this checks that the name begins with
    // a dot, the file name and this process's pid.
    EXPECT_EQ(name.rfind(".services.toml." + std::to_string(::getpid()) + ".", 0), 0u) << name;
    EXPECT_EQ(tempname::writer_pid(name, "services.toml", "tmp"), ::getpid());
    // Two names for the same file differ, so make varies the part after the pid from call to call.
    EXPECT_NE(tempname::make("a", "tmp"), tempname::make("a", "tmp"));

    const struct {
        const char* file;
        bool matches;
    } cases[] = {
        {".services.toml.123.0a1b2c3d.tmp", true},   {".services.toml.123.0a1b2c3.tmp", false},
        {".services.toml.123.0A1B2C3D.tmp", false},  {".services.toml.0123.0a1b2c3d.tmp", false},
        {".services.toml..0a1b2c3d.tmp", false},     {".services.toml.12x.0a1b2c3d.tmp", false},
        {".services.toml.123.0a1b2c3d.part", false}, {".services.toml.123.0a1b2c3d.tmp~", false},
        {"services.toml.123.0a1b2c3d.tmp", false},   {".other.toml.123.0a1b2c3d.tmp", false},
        {".services.toml.tmp-0a1b2c3d", false},      {".services.toml.99999999999.0a1b2c3d.tmp", false},
    };
    // Only the first row matches; each other row changes one thing: seven digits, upper-case hex,
    // a leading zero, an empty or non-digit pid, another extension or a trailing character, no
    // leading dot, another file name, another layout, or a pid too large to read back.
    for (const auto& c : cases) {
        EXPECT_EQ(tempname::writer_pid(c.file, "services.toml", "tmp").has_value(), c.matches) << c.file;
    }
}

class Stale : public testing::ConfigHome {};

TEST_F(Stale, OnlyFilesOfDeadWritersGo) {
    // The sweep should treat a name as stale only when its pid is dead, so the test needs a pid
    // known to be free.
    const pid_t dead = dead_pid();
    fs::create_directories(dir);
    const std::string stale = ".services.toml." + std::to_string(dead) + ".0a1b2c3d.tmp";
    // The parent process is alive while the test runs, so its pid stands for another writer still
    // at work.
    const std::string live = ".services.toml." + std::to_string(::getppid()) + ".0a1b2c3d.tmp";
    const std::string mine = tempname::make("services.toml", "tmp");
    // Seven hex digits break the pattern, so this file stays even though its pid is dead.
    const std::string other = ".services.toml." + std::to_string(dead) + ".0a1b2c3.tmp";
    // A directory whose name fits the pattern with a dead pid must be left in place, because only
    // regular files are swept.
    const std::string folder = ".services.toml." + std::to_string(dead) + ".00000000.tmp";
    for (const auto& f : {stale, live, mine, other}) testing::write_bytes(dir / f, "x");
    testing::write_bytes(file, "interval_secs = 60\n");
    fs::create_directories(dir / folder);

    config::remove_stale_temporaries();
    // Of the five names written and the configuration file itself, only the stale one is expected
    // to be gone.
    std::vector<std::string> want{folder, live, mine, other, "services.toml"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(dir), want);

    // Downloads beside the program, by its file name.
    const fs::path apps = root / "apps";
    fs::create_directories(apps);
    testing::write_bytes(apps / "tarvelo.AppImage", "old");
    // The download's name is built from the executable's file name with the part extension; a dead
    // pid makes it removable.
    const std::string part = ".tarvelo.AppImage." + std::to_string(dead) + ".deadbeef.part";
    const std::string kept = ".tarvelo.AppImage." + std::to_string(::getpid()) + ".deadbeef.part";
    // A name that does not follow the pid layout is never taken, even though it starts with the
    // program's file name.
    const std::string unrelated = ".tarvelo.AppImage.update-Ab12Cd";
    for (const auto& f : {part, kept, unrelated}) testing::write_bytes(apps / f, "x");
    updater::Settings settings;
    settings.executable = apps / "tarvelo.AppImage";
    // Download names come from settings.executable, so the sweep looks only in that file's folder.
    updater::remove_stale_downloads(settings);
    want = {kept, unrelated, "tarvelo.AppImage"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(apps), want);
}

}  // namespace
}  // namespace tarvelo
