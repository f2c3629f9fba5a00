// The desktop entry and icon that the launch step writes for an AppImage.
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/launch.hpp"

namespace fs = std::filesystem;
using namespace tarvelo;

namespace {

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place; the destructor removes the whole tree, including
    // everything a test wrote into it.
    TempDir() {
        char tmpl[] = "/tmp/tarvelo-launch-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // old_ stays empty when the variable was unset, so the destructor can tell unset apart from
    // set to an empty string and restore the right one.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Launch, ExecValueEscapesForDesktopEntries) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // Each path is wrapped in double quotes, and a backslash goes before each quote, $, backtick
    // and backslash; then every backslash is doubled for the key-file layer, and % becomes %%. For
    // example, t"q becomes t\"q and then t\\"q.
    const Case cases[] = {
        {"/opt/apps/tarvelo.AppImage", R"("/opt/apps/tarvelo.AppImage")"},
        {"/home/a b/t\"q.AppImage", R"("/home/a b/t\\"q.AppImage")"},
        {"/x/$HOME/t", R"("/x/\\$HOME/t")"},
        {"/x/`id`/t", R"("/x/\\`id\\`/t")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/t%u", R"("/x/100%%/t%%u")"},
    };
    for (const Case& c : cases) {
        auto exec = main::exec_value(c.path);
        ASSERT_TRUE(exec.ok()) << c.path;
        EXPECT_EQ(*exec, c.exec) << c.path;
    }
    // Newline, tab, DEL and the UTF-8 encoded C1 control U+0085 are all refused with the same
    // text.
    for (const char* bad : {"/x/new\nline", "/x/tab\there", "/x/del\x7f", "/x/c1\xc2\x85"}) {
        auto exec = main::exec_value(bad);
        ASSERT_FALSE(exec.ok()) << bad;
        EXPECT_EQ(exec.error(), "the AppImage path holds a control character");
    }
}

// The written entry as GLib-based menus read it: the key file reader, then the Exec rules GLib applies
// (field codes, then shell quoting) give back the AppImage path; desktop-file-validate accepts it.
TEST(Launch, DesktopEntryReadsBackThroughGlibAndTheValidator) {
    TempDir dir;
    const fs::path data = dir.path / "data";
    // Names with spaces, quotes, $, backticks, a backslash, a % followed by a field-code letter,
    // and non-ASCII bytes; each round overwrites the entry written for the previous name.
    for (const char* name : {"plain.AppImage", "a b \"quoted\".AppImage", "cost $HOME `id`.AppImage",
                             "back\\slash 100%u.AppImage", "caf\xc3\xa9 \\\"$.AppImage"}) {
        const fs::path appimage = dir.path / name;
        ASSERT_TRUE(main::install_desktop_integration(appimage, data).ok()) << name;
        const fs::path entry = main::desktop_file(data);

        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error))
            << name << ": " << (error ? error->message : "");
        // Reading the key through GLib undoes the key-file backslash escapes; the field-code and
        // shell layers are undone by hand below.
        gchar* exec =
            g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
        ASSERT_NE(exec, nullptr) << name << ": " << (error ? error->message : "");
        std::string command(exec);
        g_free(exec);
        g_key_file_free(file);
        // Collapses each %% to a single %: erasing at `at` leaves one %, and ++at steps past it,
        // so %%%% yields %%.
        for (size_t at = 0; (at = command.find("%%", at)) != std::string::npos; ++at) command.erase(at, 1);
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(command.c_str(), &argc, &argv, &error))
            << name << ": " << (error ? error->message : "");
        // The whole Exec value must parse back to one argument equal to the AppImage path, with
        // nothing split off at spaces.
        ASSERT_EQ(argc, 1) << name;
        EXPECT_EQ(std::string(argv[0]), appimage.string());
        g_strfreev(argv);

        // The entry path is single-quoted for the shell, and 2>&1 gathers the validator's errors
        // into the same pipe as its output.
        const std::string validate = "desktop-file-validate '" + entry.string() + "' 2>&1";
        FILE* out = popen(validate.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string said;
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, out)) said.append(buf, n);
        EXPECT_EQ(pclose(out), 0) << name << ": " << said;
        EXPECT_EQ(said.find(": error: "), std::string::npos) << name << ": " << said;
    }
}

TEST(Launch, DesktopEntryText) {
    EXPECT_EQ(
        main::desktop_entry("\"/a/t.AppImage\"", "/d/icons/hicolor/512x512/apps/dev.tarvelo.tarvelo.png"),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=tarvelo\n"
        "Comment=Health of your builds and production\n"
        "Exec=\"/a/t.AppImage\"\n"
        "Icon=/d/icons/hicolor/512x512/apps/dev.tarvelo.tarvelo.png\n"
        "Categories=Development;Utility;\n"
        "StartupWMClass=dev.tarvelo.tarvelo\n"
        "Terminal=false\n");
}

TEST(Launch, IconIsA512RgbaPngWithThreeChunks) {
    const std::string_view png = main::icon_png();
    // 33 bytes is the smallest size that holds the 8-byte signature plus a full IHDR chunk (12
    // bytes of framing plus 13 of data).
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    auto u32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    std::vector<std::string> chunks;
    // Each chunk has a 4-byte length, a 4-byte type, its data and a 4-byte CRC, so the next chunk
    // starts 12 + length bytes on.
    for (size_t at = 8; at + 8 <= png.size(); at += 12 + u32(at)) chunks.emplace_back(png.substr(at + 4, 4));
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // IHDR data starts at byte 16: width at 16, height at 20, bit depth at 24, colour type at 25
    // and interlace at 28.
    EXPECT_EQ(u32(16), 512u);
    EXPECT_EQ(u32(20), 512u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
    EXPECT_EQ(png[28], 0);  // not interlaced
}

TEST(Launch, FilesAreWrittenOnceAndLeftAloneWhenUnchanged) {
    TempDir dir;
    const fs::path data = dir.path / "data";
    const fs::path appimage = dir.path / "tarvelo.AppImage";
    ASSERT_TRUE(main::install_desktop_integration(appimage, data).ok());
    const fs::path icon = main::icon_file(data);
    const fs::path entry = main::desktop_file(data);
    EXPECT_EQ(read(icon), main::icon_png());
    EXPECT_EQ(read(entry), main::desktop_entry(*main::exec_value(appimage), icon));

    // Both files are set a day back, so any rewrite by the second install would show up as a
    // changed time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(icon, old_time);
    fs::last_write_time(entry, old_time);
    ASSERT_TRUE(main::install_desktop_integration(appimage, data).ok());
    EXPECT_EQ(fs::last_write_time(icon), old_time);
    EXPECT_EQ(fs::last_write_time(entry), old_time);

    // The AppImage moved: only the entry changes.
    const fs::path moved = dir.path / "moved \"here\".AppImage";
    ASSERT_TRUE(main::install_desktop_integration(moved, data).ok());
    EXPECT_EQ(fs::last_write_time(icon), old_time);
    EXPECT_NE(fs::last_write_time(entry), old_time);
    // In the written entry, the moved path's double quotes appear as \\" inside the outer quotes.
    EXPECT_NE(read(entry).find("Exec=\"" + (dir.path / R"(moved \\"here\\".AppImage)").string() + "\"\n"),
              std::string::npos);
}

TEST(Launch, FailuresCarryTheSystemsText) {
    TempDir dir;
    // The data folder is a regular file, so the icon folder can't be made.
    const fs::path data = dir.path / "data";
    std::ofstream(data) << "x";
    auto result = main::install_desktop_integration(dir.path / "t.AppImage", data);
    ASSERT_FALSE(result.ok());
    // The error carries the system's own text for the failed directory creation.
    EXPECT_EQ(result.error(), "Not a directory");
    EXPECT_FALSE(fs::exists(dir.path / "applications"));

    // The icon path is a folder: the icon can't be written and the entry isn't tried.
    const fs::path data2 = dir.path / "data2";
    fs::create_directories(main::icon_file(data2));
    result = main::install_desktop_integration(dir.path / "t.AppImage", data2);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Is a directory");
    EXPECT_FALSE(fs::exists(main::desktop_file(data2)));

    // A control character in the path is refused before anything is created, so data3 never
    // appears.
    result = main::install_desktop_integration("/x/new\nline", dir.path / "data3");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the AppImage path holds a control character");
    EXPECT_FALSE(fs::exists(dir.path / "data3"));
}

TEST(Launch, DataFolderRules) {
    // Both guards restore their variable when the test ends, whatever this test sets.
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(main::data_dir(), fs::path("/xdg/data"));
    // An empty or relative XDG_DATA_HOME is ignored, as though it were unset.
    for (const char* unusable : {"", "relative/data"}) {
        setenv("XDG_DATA_HOME", unusable, 1);
        EXPECT_EQ(main::data_dir(), fs::path("/home/someone/.local/share")) << unusable;
    }
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(main::data_dir(), fs::path("/home/someone/.local/share"));

    // An empty HOME falls back to the user database.
    setenv("HOME", "", 1);
    // The expected folder comes from the same user-database entry the code under test falls back
    // to.
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(main::data_dir(), fs::path(pw->pw_dir) / ".local/share");
}
