/*
 * Exercises the updater against a loopback release server. The Updates fixture writes an installed
 * program and a release image into a per-test folder, creates the "release" and "other" minisign
 * keys, serves /latest.json and /download from fields each test sets, and fills Settings to point
 * at them. The tests cover semantic version order, manifest parsing and its error texts, bounds on
 * version and notes, https on every hop, failed installs leaving the old program untouched, a
 * successful install and its restart through the shell, one install at a time, and cleanup when
 * the runtime shuts down. The last group downloads from an internationalized host, directly and
 * through a CONNECT proxy, inside a DNS namespace under two locales.
 */
#include "engine/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "support/cert_fixtures.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/process_locale.hpp"
#include "support/release_files.hpp"
#include "support/tls_files.hpp"

namespace fs = std::filesystem;
using namespace tarvelo;
using tarvelo::testing::base64_file;
using tarvelo::testing::read_bytes;
using tarvelo::testing::write_bytes;

namespace {

// A loopback release server: /latest.json and /download, scripted per test.
class Updates : public ::testing::Test {
protected:
    // The folder name combines the process id and the test name, so concurrent runs and tests
    // don't share files. write_release_files returns the path of the installed program.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        old_image = tarvelo::testing::write_release_files(dir);
        keygen("release");
        keygen("other");

        // Remembers the Accept header of the last manifest request, then replies with manifest and
        // manifest_status as they stand at request time.
        server.on("GET", "/latest.json", [this](const tarvelo::testing::Request& req) {
            accept_seen = req.header("Accept").value_or("");
            return tarvelo::testing::Reply::json(manifest, manifest_status);
        });
        // While hold_download is set, the handler marks download_started and then spins, keeping
        // the client inside its download. A set redirect replaces the body. Otherwise the body is
        // new.AppImage as it is on disk at request time, so tests that edit the file change what
        // gets downloaded.
        server.on("GET", "/download", [this](const tarvelo::testing::Request& req) {
            download_accept = req.header("Accept").value_or("");
            if (hold_download) {
                download_started = true;
                while (hold_download) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!download_redirect.empty()) return tarvelo::testing::Reply::redirect(302, download_redirect);
            tarvelo::testing::Reply reply = tarvelo::testing::Reply::with_status(download_status);
            reply.body = read_bytes(dir / "new.AppImage");
            reply.mode = download_mode;
            return reply.header("Content-Type", "application/octet-stream");
        });

        // The installed version is 0.2.0, so a 0.2.1 manifest is newer. allow_loopback_http lets
        // the plain http loopback server stand in for a release host.
        settings.current_version = "0.2.0";
        settings.endpoints = {url("/latest.json")};
        settings.public_key = base64_file(dir / "release.pub");
        settings.target = "linux-x86_64";
        settings.executable = old_image;
        settings.user_agent = "tarvelo/0.2.0";
        settings.shell = (dir / "shell").string();
        settings.allow_loopback_http = true;
        // Generous: no test waits these out, and an 8 MB manifest must arrive on a loaded machine too.
        settings.check_timeout_ms = 10'000;
        settings.connect_timeout_ms = 10'000;
    }
    // Releases a held download first, so a server thread stuck in the handler can finish before
    // the folder goes.
    void TearDown() override {
        hold_download = false;
        fs::remove_all(dir);
    }

    void keygen(const std::string& name) { ASSERT_TRUE(tarvelo::testing::minisign_keygen(dir, name)); }
    // Signs new.AppImage as it is now with the named key, passing extra options to minisign, and
    // returns the signature file in base64. EXPECT rather than ASSERT because the helper returns a
    // value.
    std::string sign(const std::string& key, const std::string& extra = "") {
        const auto sig = dir / "new.minisig";
        EXPECT_TRUE(tarvelo::testing::minisign_sign(dir, key, dir / "new.AppImage", sig, extra));
        return base64_file(sig);
    }
    std::string url(const std::string& path) { return server.url(path); }

    // An UpdateCheck offering 0.2.1 from /download over the installed 0.2.0, with the given
    // signature.
    updater::UpdateCheck offer(const std::string& signature) {
        updater::Update u;
        u.version = "0.2.1";
        u.url = url("/download");
        u.signature = signature;
        u.format = "appimage";
        u.target = "linux-x86_64";
        u.executable = old_image;
        return {u, "0.2.0"};
    }
    // The folder holds the program and nothing left behind by a failed install.
    void expect_old_program_intact() {
        // The program keeps its old contents, and its folder holds exactly one entry, so a
        // leftover temporary download would show up.
        EXPECT_EQ(read_bytes(old_image), "#!/bin/sh\necho old\n");
        size_t files = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "app")) ++files;
        EXPECT_EQ(files, 1u);
    }

    fs::path dir, old_image;
    tarvelo::testing::HttpServer server;
    std::string manifest;
    int manifest_status = 200;
    int download_status = 200;
    std::string download_redirect;  // where /download sends the client instead, when set
    tarvelo::testing::Reply::Mode download_mode = tarvelo::testing::Reply::Mode::Normal;
    std::string accept_seen, download_accept;
    std::atomic<bool> hold_download{false}, download_started{false};
    updater::Settings settings;
};

}  // namespace

// Pre-releases order below their release, numeric identifiers compare as numbers ("alpha.2" below
// "alpha.10"), an alphanumeric identifier orders above a numeric one, and a version with build
// metadata compares above the same one without.
TEST(UpdateVersions, SemanticOrder) {
    const struct {
        const char *a, *b;
        int order;
    } cases[] = {
        {"0.2.0", "0.2.0", 0},
        {"0.2.1", "0.2.0", 1},
        {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.2.1-beta.1", "0.2.0", 1},
        {"0.2.0-rc.1", "0.2.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
        {"1.0.0+build.2", "1.0.0", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // A version missing its patch number, or with a leading zero, gives a false result instead of
    // an order.
    EXPECT_FALSE(updater::compare_versions("0.2", "0.2.0"));
    EXPECT_FALSE(updater::compare_versions("01.2.0", "0.2.0"));
}

// A manifest comes either with a platforms object keyed by target or flat. Only a strictly newer
// version, pre-releases included, is offered. The "older version" case has no signature or format
// yet succeeds, so those fields are checked only once a release is newer. Every error carries the
// "Couldn't check for updates: " prefix.
TEST_F(Updates, ChecksTheManifest) {
    const std::string entry =
        R"({"url":"https://example.invalid/t.AppImage","signature":"c2ln","format":"appimage"})";
    const struct {
        const char* what;
        std::string body;
        int status;
        bool update;
        std::string error;
    } cases[] = {
        {"same version", R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + entry + "}}", 200, false, ""},
        {"older version", R"({"version":"0.1.9","url":"u"})", 200, false, ""},
        {"pre-release of ours", R"({"version":"0.2.0-rc.1","platforms":{"linux-x86_64":)" + entry + "}}", 200,
         false, ""},
        {"newer pre-release", R"({"version":"0.2.1-beta.1","platforms":{"linux-x86_64":)" + entry + "}}", 200,
         true, ""},
        {"no entry for us", R"({"version":"0.2.1","platforms":{"darwin-aarch64":)" + entry + "}}", 200, false,
         "Couldn't check for updates: the platform `linux-x86_64` was not found on the response `platforms` "
         "object"},
        {"flat without url", R"({"version":"0.2.1","signature":"s","format":"appimage"})", 200, false,
         "Couldn't check for updates: the `url` field was not set on the updater response"},
        {"flat without signature", R"({"version":"0.2.1","url":"u","format":"appimage"})", 200, false,
         "Couldn't check for updates: the `signature` field was not set on the updater response"},
        {"flat without format", R"({"version":"0.2.1","url":"u","signature":"s"})", 200, false,
         "Couldn't check for updates: the `format` field was not set on the updater response"},
        {"unknown format", R"({"version":"0.2.1","url":"u","signature":"s","format":"deb"})", 200, false,
         "Couldn't check for updates: Unkown updater format, expected one of 'nsis', 'wix', 'app' or "
         "'appimage'"},
        {"format of another system", R"({"version":"0.2.1","url":"u","signature":"s","format":"nsis"})", 200,
         false, "Couldn't check for updates: Unsupported update format for the current target"},
        {"not found", "{}", 404, false,
         "Couldn't check for updates: Could not fetch a valid release JSON from the remote"},
        {"server error", "{}", 500, false,
         "Couldn't check for updates: Could not fetch a valid release JSON from the remote"},
    };
    // The manifest fields are reset before each case, since the server reads them when the request
    // comes in.
    for (const auto& c : cases) {
        manifest = c.body;
        manifest_status = c.status;
        const auto r = updater::check_for_update(settings);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(r->current_version, "0.2.0");
        EXPECT_EQ(r->update.has_value(), c.update) << c.what;
    }
    // The manifest request asks for application/json.
    EXPECT_EQ(accept_seen, "application/json");
}

TEST_F(Updates, OffersANewerReleaseWithItsNotes) {
    // Unknown fields such as extra and pub_date are ignored, notes are kept, and the offer takes
    // its executable from settings.
    manifest = R"({"version":"0.2.1","notes":"Faster rounds","pub_date":"2026-12-01T10:00:00Z","extra":1,
        "platforms":{"linux-x86_64":{"url":"https://example.invalid/a","signature":"c2ln","format":"appimage"}}})";
    const auto r = updater::check_for_update(settings);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->update);
    EXPECT_EQ(r->update->version, "0.2.1");
    EXPECT_EQ(r->update->notes, "Faster rounds");
    EXPECT_EQ(r->update->url, "https://example.invalid/a");
    EXPECT_EQ(r->update->executable, old_image);
}

// What the banner and the Updates screen show of a release has a bound: a version longer than 64
// characters is invalid, and the notes are kept whole up to 10,000 characters and 200 lines, cut beyond
// with "…", their controls replaced, their line breaks made line feeds and no stack of more than 30
// combining marks on a letter.
TEST_F(Updates, ReleaseTextsHaveABound) {
    // Builds n copies of a piece.
    const auto repeated = [](std::string_view piece, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Builds n lines "- change i", each ending with a line feed.
    const auto lines = [](size_t n) {
        std::string out;
        for (size_t i = 1; i <= n; ++i) out += fmt::format("- change {}\n", i);
        return out;
    };
    // "0.3.0-" is 6 characters, so longest is exactly max_version_chars long.
    const std::string longest = "0.3.0-" + std::string(updater::max_version_chars - 6, 'a');
    // The input has 500'000 combining marks on one letter, then 14 lines of 100'000 characters
    // each.
    const std::string flood =
        "e" + repeated("\u0301", 500'000) + "\n" + repeated(std::string(100'000, 'x') + "\n", 14);
    const std::string bullets =
        "Faster rounds:\n\n- Items that share an account are asked together, so a round of fifty items "
        "takes a second where it took five.\n- The popover shows each group's worst item first and keeps "
        "its place when the list changes.\n- Certificate checks name the host that failed.\n- Settings: "
        "the picker remembers what you searched for, and the Updates screen shows these notes.\n";
    const struct {
        const char* what;
        std::string version;
        std::string notes;
        std::string result;  // "version|notes" of the offer, or the error
    } cases[] = {
        {"a version of 64 characters", longest, "n", longest + "|n"},
        {"one of 65", longest + "a", "n",
         "Couldn't check for updates: invalid semantic version `" + longest + "a`"},
        {"one of 100,000", "0.3.0-" + std::string(100'000 - 6, 'a'), "n",
         "Couldn't check for updates: " +
             ("invalid semantic version `0.3.0-" + std::string(300, 'a')).substr(0, 300) + "\u2026"},
        {"a few bullet points, whole", "0.3.0", bullets, "0.3.0|" + bullets},
        {"notes of 10,000 characters", "0.3.0", repeated("\u00e9", 10'000),
         "0.3.0|" + repeated("\u00e9", 10'000)},
        {"notes of 10,001", "0.3.0", repeated("\u00e9", 10'001),
         "0.3.0|" + repeated("\u00e9", 10'000) + "\u2026"},
        {"200 lines", "0.3.0", lines(200), "0.3.0|" + lines(200)},
        {"200 lines, the last without its line feed", "0.3.0", lines(200).substr(0, lines(200).size() - 1),
         "0.3.0|" + lines(200).substr(0, lines(200).size() - 1)},
        {"201 lines", "0.3.0", lines(201), "0.3.0|" + lines(200).substr(0, lines(200).size() - 1) + "\u2026"},
        {"2.4 MB of combining marks and long lines", "0.3.0", flood,
         "0.3.0|e" + repeated("\u0301", 30) + "\n" + std::string(10'000 - 32, 'x') + "\u2026"},
        {"line breaks", "0.3.0", "one\r\ntwo\rthree\u2028" + std::string(10'000, 'y'),
         "0.3.0|one\ntwo\nthree\n" + std::string(10'000 - 14, 'y') + "\u2026"},
        {"controls", "0.3.0", "one\x1b[2J\ttwo\u202e", "0.3.0|one\uFFFD[2J two\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        manifest = nlohmann::json{{"version", c.version},
                                  {"notes", c.notes},
                                  {"url", "https://example.invalid/a"},
                                  {"signature", "c2ln"},
                                  {"format", "appimage"}}
                       .dump();
        const auto r = updater::check_for_update(settings);
        const std::string got = !r           ? r.error()
                                : !r->update ? "no update"
                                             : r->update->version + "|" + r->update->notes.value_or("(none)");
        // Size and a 400-byte prefix are checked before the full comparison, so a mismatch prints
        // a short diff instead of megabytes.
        EXPECT_EQ(got.size(), c.result.size());
        EXPECT_EQ(got.substr(0, 400), c.result.substr(0, 400));
        EXPECT_TRUE(got == c.result);
    }
}

TEST_F(Updates, UnreadableOrUnreachableManifests) {
    // Truncated JSON fails with a parse error that gives the line and column.
    manifest = "{\"version\": ";
    auto r = updater::check_for_update(settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Couldn't check for updates: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("at line 1 column"), std::string::npos) << r.error();

    // Read with the reply decoder's bounds: a deep nest stops at the depth limit, a number out of range
    // is a reading error like any other.
    manifest = std::string(8'000'000, '[');
    r = updater::check_for_update(settings);
    EXPECT_EQ(r.error(), "Couldn't check for updates: nested too deeply at line 1 column 129");
    manifest = R"({"version":1e400})";
    r = updater::check_for_update(settings);
    EXPECT_EQ(r.error(), "Couldn't check for updates: number overflow parsing '1e400' at line 1 column 16");

    // A reason that quotes the manifest is cut as any reply's text is, not a megabyte on the screen.
    const std::string long_version(1 << 20, '9');
    manifest = R"({"version":")" + long_version + R"("})";
    r = updater::check_for_update(settings);
    EXPECT_EQ(r.error(), "Couldn't check for updates: " +
                             ("invalid semantic version `" + long_version).substr(0, 300) + "\u2026");

    // An endpoint that can't be reached gives the same generic message as a bad status.
    settings.endpoints = {"http://127.0.0.1:1/latest.json"};
    r = updater::check_for_update(settings);
    EXPECT_EQ(r.error(), "Couldn't check for updates: Could not fetch a valid release JSON from the remote");

    // An empty endpoint list fails with its own message before any request is made.
    settings.endpoints = {};
    r = updater::check_for_update(settings);
    EXPECT_EQ(r.error(), "Couldn't check for updates: Updater does not have any endpoints set.");
}

// Without allow_loopback_http the plain http manifest is refused. The install fails with the
// generic message shown to the user, while stderr carries a reason that mentions https.
TEST_F(Updates, RefusesPlainHttpOutsideTests) {
    settings.allow_loopback_http = false;
    manifest = R"({"version":"0.2.1","url":"u","signature":"s","format":"appimage"})";
    EXPECT_FALSE(updater::check_for_update(settings).ok());
    ::testing::internal::CaptureStderr();
    const auto r = updater::install_update(settings, offer(sign("release")), [] {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error(), "The update couldn't be installed. Try again in a moment.");
    EXPECT_NE(err.find("https"), std::string::npos) << err;
    expect_old_program_intact();
}

// A TLS loopback server with a certificate from the test CA. An https-to-https redirect is
// followed; redirects from https to the plain http server are refused, for the manifest and for
// the download.
TEST_F(Updates, EveryHopIsHttps) {
    const auto& tls = tarvelo::testing::tls_files();
    tarvelo::testing::HttpServer secure({.tls = &tls.leaf});
    settings.ca_file = tls.ca;
    settings.allow_loopback_http = false;
    manifest = R"({"version":"0.2.1","url":"https://example.invalid/a","signature":"s","format":"appimage"})";
    secure.on("GET", "/moved.json", tarvelo::testing::Reply::redirect(301, secure.url("/latest.json")));
    secure.on("GET", "/latest.json",
              [this](const tarvelo::testing::Request&) { return tarvelo::testing::Reply::json(manifest); });
    secure.on("GET", "/plain.json", tarvelo::testing::Reply::redirect(302, url("/latest.json")));
    secure.on("GET", "/download", tarvelo::testing::Reply::redirect(302, url("/download")));

    settings.endpoints = {secure.url("/moved.json")};
    const auto followed = updater::check_for_update(settings);
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_TRUE(followed->update);

    settings.endpoints = {secure.url("/plain.json")};
    const auto plain = updater::check_for_update(settings);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(),
              "Couldn't check for updates: Could not fetch a valid release JSON from the remote");
    // accept_seen stays empty: the refused redirect never reached the plain server.
    EXPECT_EQ(accept_seen, "");  // the plain http server never saw the request

    auto offered = offer(sign("release"));
    offered.update->url = secure.url("/download");
    ::testing::internal::CaptureStderr();
    const auto r = updater::install_update(settings, offered, [] {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error(), "The update couldn't be installed. Try again in a moment.");
    EXPECT_NE(err.find("https"), std::string::npos) << err;
    EXPECT_EQ(download_accept, "");
    expect_old_program_intact();
}

// Each case breaks one part of the install and expects the user-facing message, exactly one logged
// reason on stderr, no call to the exit callback, and the old program untouched.
TEST_F(Updates, FailedInstallsLeaveTheOldProgram) {
    // Signed once, over the untouched image, before any case changes it.
    const std::string good = sign("release");
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string logged;
    } cases[] = {
        {"download 404", [&] { download_status = 404; },
         "update install failed: Download request failed with status: 404"},
        {"other key", [&] { settings.public_key = base64_file(dir / "other.pub"); },
         "update install failed: The signature was created with a different key than the one provided"},
        {"flipped byte",
         [&] {
             std::string s = read_bytes(dir / "new.AppImage");
             // Flips one bit of the image after it was signed, so the signature no longer matches
             // the download.
             s[5] ^= 1;
             write_bytes(dir / "new.AppImage", s);
         },
         "update install failed: The signature verification failed"},
        {"bad base64 key", [&] { settings.public_key = "***"; },
         "update install failed: Invalid encoding in minisign data"},
        {"larger than the limit", [&] { settings.max_download_bytes = 8; },
         "update install failed: the update is larger than the size limit"},
        {"redirected to a server that is down",
         [&] {
             // Redirects to a loopback port where nothing is expected to listen.
             download_redirect = fmt::format("http://127.0.0.1:{}/download", tarvelo::testing::closed_port());
         },
         "update install failed: the download server is unreachable"},
        {"redirected to no http address", [&] { download_redirect = "ftp://127.0.0.1/download"; },
         "update install failed: the redirect address isn't valid"},
        {"redirected in a loop", [&] { download_redirect = url("/download"); },
         "update install failed: too many redirects"},
        {"a body that stalls after the head",
         [&] {
             download_mode = tarvelo::testing::Reply::Mode::StallAfterHead;
             // With a one-second low-speed limit, a body that never arrives times the download
             // out.
             settings.low_speed_secs = 1;
         },
         "update install failed: the download timed out"},
        {"a body that breaks off", [&] { download_mode = tarvelo::testing::Reply::Mode::CutBody; },
         "update install failed: the download broke off"},
    };
    for (const auto& c : cases) {
        // Settings and the image are saved before each case and restored after it, so one case's
        // changes don't reach the next.
        const auto saved_settings = settings;
        const auto saved_image = read_bytes(dir / "new.AppImage");
        download_status = 200;
        download_redirect.clear();
        download_mode = tarvelo::testing::Reply::Mode::Normal;
        c.arrange();
        bool exited = false;
        ::testing::internal::CaptureStderr();
        const auto r = updater::install_update(settings, offer(good), [&] { exited = true; });
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), "The update couldn't be installed. Try again in a moment.") << c.what;
        EXPECT_EQ(err, c.logged + "\n") << c.what;
        EXPECT_FALSE(exited);
        expect_old_program_intact();
        settings = saved_settings;
        write_bytes(dir / "new.AppImage", saved_image);
    }
    ::testing::internal::CaptureStderr();
    // "-l" signs in minisign's legacy mode, which the verifier rejects.
    const auto legacy = updater::install_update(settings, offer(sign("release", "-l")), [] {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "update install failed: StreamVerifier only supports non-legacy mode signatures\n");
    EXPECT_FALSE(legacy.ok());
    expect_old_program_intact();

    // An UpdateCheck with no update fails at once with its own message.
    EXPECT_EQ(updater::install_update(settings, {std::nullopt, "0.2.0"}, [] {}).error(),
              "There is no update to install.");
}

TEST_F(Updates, InstallsKeepsTheModeAndRestartsThroughTheShell) {
    bool exited = false;
    // A successful install calls the exit callback once the image has been replaced.
    const auto r = updater::install_update(settings, offer(sign("release")), [&] { exited = true; });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(exited);
    EXPECT_EQ(read_bytes(old_image), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(old_image.c_str(), &st), 0);
    // The permission bits after the install must be 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(download_accept, "application/octet-stream");

    // The restart runs asynchronously behind "sleep 1", so this polls for the args file for up to
    // 6000 × 10 ms.
    for (int i = 0; i < 6000 && !fs::exists(dir / "args"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The shell is run with -c and a script that sleeps and then execs $0, with the replaced
    // program as $0. The args file holds those arguments, one per line.
    EXPECT_EQ(read_bytes(dir / "args"), "-c\nsleep 1; exec \"$0\"\n" + old_image.string() + "\n");
}

TEST_F(Updates, OneInstallAtATime) {
    hold_download = true;
    // /bin/true stands in for the shell, so the first install finishes without running the new
    // program.
    settings.shell = "/bin/true";  // the restart itself is covered above
    const auto offered = offer(sign("release"));
    // The first install blocks inside the held download; the second call is made once the server
    // has seen that request.
    std::thread first([&] { (void)updater::install_update(settings, offered, [] {}); });
    while (!download_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A second install while one is in progress fails at once instead of waiting.
    EXPECT_EQ(updater::install_update(settings, offered, [] {}).error(),
              "an update is already being installed");
    hold_download = false;
    first.join();
}

TEST_F(Updates, QuittingDuringADownloadRemovesItsTemporaryFile) {
    hold_download = true;
    settings.shell = "/bin/true";
    const auto offered = offer(sign("release"));
    runtime::Runtime rt;
    // Runs the install as blocking work on the runtime, so the runtime's shutdown reaches it while
    // the download is held.
    auto job = rt.spawn_blocking([&] { return updater::install_update(settings, offered, [] {}); });
    while (!download_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "app")) ++files;
    // During the held download the folder holds the program and the partial download.
    EXPECT_EQ(files, 2u);  // the program and the download in progress

    ::testing::internal::CaptureStderr();
    // Shutdown must end the install within 30 seconds while the server still holds the download;
    // the hold is released only afterwards.
    const bool ended = rt.shutdown(std::chrono::seconds(30));
    hold_download = false;
    const auto r = job.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    // The job itself ends normally, but the install it returns has failed, and the partial
    // download is gone from the folder.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->ok());
    expect_old_program_intact();
}

namespace {

// An update address with a host beyond ASCII, whose ASCII form alone the namespace's hosts file knows.
// Read as Latin-1, its UTF-8 bytes make another valid name.
const std::string kUpdateHost = "update.b\u00fccher.test";
// kUpdateHost in its ASCII (Punycode) form, the only name the hosts file and the server
// certificate carry.
const std::string kUpdateAscii = "update.xn--bcher-kva.test";

// Installs a signed release from https://update.bücher.test directly, through a CONNECT proxy, and with
// that proxy exempted by the host's name in Unicode and in ASCII form: the host is reached, and the
// proxy asked for it, by its ASCII form alone.
void expect_the_meant_host() {
    namespace tt = tarvelo::testing;
    // One folder per process, removed first in case an earlier run left it behind.
    const fs::path dir = fs::temp_directory_path() / ("updater-names-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path image = tt::write_release_files(dir);
    ASSERT_TRUE(tt::minisign_keygen(dir, "release"));
    ASSERT_TRUE(tt::minisign_sign(dir, "release", dir / "new.AppImage", dir / "new.minisig"));
    // The certificate names only the ASCII form, so the TLS handshake succeeds only if the client
    // connects under that name.
    const tt::CertPair leaf = tt::make_leaf("update-host", {kUpdateAscii});
    tt::HttpServer server({.tls = &leaf});
    server.on("GET", "/tarvelo.AppImage", [&](const tt::Request&) {
        tt::Reply reply = tt::Reply::with_status(200);
        reply.body = read_bytes(dir / "new.AppImage");
        return reply;
    });
    // The host:port that the Host header and any CONNECT request must carry.
    const std::string reached = fmt::format("{}:{}", kUpdateAscii, server.port());
    tt::ConnectProxy proxy;
    // The proxy sends a tunnel for that target to the local server.
    proxy.route(reached, server.port());

    updater::Settings settings;
    settings.public_key = base64_file(dir / "release.pub");
    settings.target = "linux-x86_64";
    settings.executable = image;
    settings.user_agent = "tarvelo/0.2.0";
    settings.ca_file = tt::tls_files().ca;
    updater::Update update;
    update.version = "0.2.1";
    update.url = fmt::format("https://{}:{}/tarvelo.AppImage", kUpdateHost, server.port());
    update.signature = base64_file(dir / "new.minisig");
    update.format = "appimage";
    update.target = settings.target;
    update.executable = image;

    // No proxy; a proxy with no exemption, which must tunnel the ASCII target once; and exemptions
    // in Unicode, as a domain suffix with a leading dot, or in ASCII form, each of which must
    // bypass the proxy.
    const struct {
        const char* what;
        std::string proxy;
        std::optional<std::string> exempt;
        std::vector<std::string> tunnels;
    } cases[] = {
        {"directly", "", std::nullopt, {}},
        {"through a proxy", proxy.url(), std::nullopt, {reached}},
        {"exempt in Unicode", proxy.url(), ".b\u00fccher.test", {}},
        {"exempt in ASCII form", proxy.url(), kUpdateAscii, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the old program so each case performs a full install.
        write_bytes(image, "#!/bin/sh\necho old\n");
        // Only tunnels opened after this count are compared with the case's expected list.
        const size_t tunnelled = proxy.targets().size();
        server.clear_requests();
        // Applies the case's proxy and exemption to the environment the download reads.
        const tt::ProxyEnvironment environment(c.proxy, c.exempt);
        const auto installed = updater::download_and_install(settings, update);
        EXPECT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(read_bytes(image), "#!/bin/sh\necho new\n");
        ASSERT_EQ(server.request_count(), 1u);
        // The request named the host by its ASCII form only.
        EXPECT_EQ(server.last().header("host"), reached);
        EXPECT_EQ(server.last().header("user-agent"), "tarvelo/0.2.0");
        const auto targets = proxy.targets();
        EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(tunnelled), targets.end()),
                  c.tunnels);
    }
    fs::remove_all(dir);
}

}  // namespace

TEST(UpdateNames, TheDownloadReachesTheMeantHost) {
    std::string why;
    // Skipped where namespaces can't be created, with the reason given.
    if (!tarvelo::testing::can_make_namespaces(&why)) GTEST_SKIP() << why;
    tarvelo::testing::DnsNamespace setup;
    // The namespace's hosts file resolves only the ASCII form, so a download that looked up the
    // Unicode name would fail.
    setup.etc_hosts = "127.0.0.1 localhost\n127.0.0.1 " + kUpdateAscii + "\n";
    // A program of its own for each locale, which it switches to before any thread starts.
    for (const char* filter : {"UpdateNamesInside.UnderLatin1", "UpdateNamesInside.UnderC"})
        EXPECT_EQ(tarvelo::testing::run_in_dns_namespace(filter, setup), 0) << filter;
}

// The two below run only inside the namespace that the one above makes.

TEST(UpdateNamesInside, UnderLatin1) {
    // Skipped outside the namespace the test above creates.
    if (!tarvelo::testing::in_dns_namespace())
        GTEST_SKIP() << "runs inside UpdateNames.TheDownloadReachesTheMeantHost";
    std::string why;
    const std::string folder = tarvelo::testing::latin1_locale_folder(&why);
    // Skipped when no Latin-1 locale folder could be provided.
    if (folder.empty()) GTEST_SKIP() << why;
    // The built locale goes with the test.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> built(&folder,
                                                                                 [](const std::string* f) {
                                                                                     // The guard's deleter clears LOCPATH and removes the
                                                                                     // built locale folder when the test returns,
                                                                                     // including through a failed ASSERT.
                                                                                     unsetenv("LOCPATH");
                                                                                     fs::remove_all(*f);
                                                                                 });
    // LOCPATH lets the C library find the locale built in that folder.
    setenv("LOCPATH", folder.c_str(), 1);
    // Under a Latin-1 locale the UTF-8 bytes of kUpdateHost read as another valid name, so the
    // download must still convert the name it was given, not a locale reading of it.
    const tarvelo::testing::ProcessLocale locale("de_DE.ISO-8859-1");
    ASSERT_TRUE(locale.active());
    expect_the_meant_host();
}

TEST(UpdateNamesInside, UnderC) {
    if (!tarvelo::testing::in_dns_namespace())
        GTEST_SKIP() << "runs inside UpdateNames.TheDownloadReachesTheMeantHost";
    // The C locale gives the same download and expectations under a plain ASCII locale.
    const tarvelo::testing::ProcessLocale locale("C");
    ASSERT_TRUE(locale.active());
    expect_the_meant_host();
}
