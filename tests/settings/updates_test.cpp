// test-session: --no-keyring --no-watcher --no-notify
// The Updates screen against a loopback release server: the status texts of each check, the install of a
// release signed with the real minisign tool (the restart through a stand-in shell, the exit injected),
// refused signatures, one install at a time, one job for presses that come together, a check that ends
// after the screen left, and what the screen, the popover's banner and the log show of texts the server
// chose.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/opener.hpp"
#include "engine/updater.hpp"
#include "gui/popover.hpp"
#include "gui/settings_page.hpp"
#include "gui/view_support.hpp"
#include "gui/windows.hpp"
#include "settings/settings.hpp"
#include "settings/updates.hpp"
#include "support/http_server.hpp"
#include "support/release_files.hpp"

namespace fs = std::filesystem;
using namespace tarvelo;
using tarvelo::testing::base64_file;
using tarvelo::testing::HttpServer;
using tarvelo::testing::read_bytes;
using tarvelo::testing::Reply;
using tarvelo::testing::write_bytes;
using view_support::Gate;
using view_support::settle;
using view_support::wait_for;
namespace selection = settings::selection;

namespace {

class UpdatesTest : public view_support::ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        dir = fs::temp_directory_path() / ("updates-screen-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        old_image = tarvelo::testing::write_release_files(dir);
        keygen("release");
        keygen("other");

        server.on("GET", "/latest.json", [this](const tarvelo::testing::Request&) {
            std::shared_future<void> gate;
            std::string body;
            int status;
            {
                std::lock_guard lock(mutex);
                gate = manifest_gate;
                body = manifest;
                status = manifest_status;
            }
            if (gate.valid()) gate.wait();
            return Reply::json(body, status);
        });
        server.on("GET", "/download", [this](const tarvelo::testing::Request&) {
            download_started = true;
            std::shared_future<void> gate;
            {
                std::lock_guard lock(mutex);
                gate = download_gate;
            }
            if (gate.valid()) gate.wait();
            Reply reply = Reply::with_status(200);
            reply.body = read_bytes(dir / "served.AppImage");
            return reply.header("Content-Type", "application/octet-stream");
        });
        fs::copy_file(dir / "new.AppImage", dir / "served.AppImage");

        us.current_version = "0.2.0";
        us.endpoints = {server.url("/latest.json")};
        us.public_key = base64_file(dir / "release.pub");
        us.target = "linux-x86_64";
        us.executable = old_image;
        us.user_agent = "tarvelo/0.2.0";
        us.shell = (dir / "shell").string();
        us.allow_loopback_http = true;
        us.check_timeout_ms = 5000;
        us.connect_timeout_ms = 5000;
        settings::updates::Jobs jobs;
        jobs.check = [this] { return updater::check_for_update(us); };
        jobs.install = [this](const updater::UpdateCheck& check) {
            return updater::install_update(us, check, [this] { exited = true; });
        };
        settings::updates::set_jobs(jobs);

        windows::open_settings_window();
        root = windows::settings_view();
        ASSERT_NE(root, nullptr);
        settle();
    }
    void TearDown() override {
        ModelTest::TearDown();
        settings::updates::set_jobs(settings::updates::Jobs::standard());
        fs::remove_all(dir);
    }

    void keygen(const std::string& name) { ASSERT_TRUE(tarvelo::testing::minisign_keygen(dir, name)); }
    // The Base64 of a signature of the new release made with that key.
    std::string sign(const std::string& key) {
        const fs::path sig = dir / "new.minisig";
        EXPECT_TRUE(tarvelo::testing::minisign_sign(dir, key, dir / "new.AppImage", sig));
        return base64_file(sig);
    }
    void offer(const std::string& version, const std::string& signature, const std::string& notes = "") {
        std::lock_guard lock(mutex);
        manifest = R"({"version":")" + version + "\"" +
                   (notes.empty() ? "" : R"(,"notes":")" + notes + "\"") +
                   R"(,"platforms":{"linux-x86_64":{"url":")" + server.url("/download") +
                   R"(","signature":")" + signature + R"(","format":"appimage"}}})";
        manifest_status = 200;
    }
    void answer(const std::string& body, int status) {
        std::lock_guard lock(mutex);
        manifest = body;
        manifest_status = status;
    }
    void hold_manifest(const Gate& gate) {
        std::lock_guard lock(mutex);
        manifest_gate = gate.opened();
    }
    void hold_download(const Gate& gate) {
        std::lock_guard lock(mutex);
        download_gate = gate.opened();
    }

    // Selecting the entry builds the screen anew, which checks at once.
    void open_updates() {
        root->select(selection::Updates{});
        settle();
    }
    settings::updates::UpdatesScreen* screen() const {
        return root ? dynamic_cast<settings::updates::UpdatesScreen*>(root->current()) : nullptr;
    }
    std::string row_value(const char* id) const {
        auto* row = root->current()->findChild<QWidget*>(QString::fromLatin1(id));
        if (!row) return "(none)";
        const auto labels = row->findChildren<QLabel*>();
        return labels.isEmpty() ? "(none)" : labels.back()->text().toStdString();
    }
    ui::Button* button(const char* id) const {
        return root->current()->findChild<ui::Button*>(QString::fromLatin1(id));
    }
    std::optional<std::string> banner() const { return screen() ? screen()->error() : std::nullopt; }
    bool idle() const { return screen() && !screen()->checking() && !screen()->installing(); }
    void wait_idle() {
        ASSERT_TRUE(wait_for([&] { return idle(); }, std::chrono::seconds(20)));
        settle();
    }
    void expect_old_program() {
        EXPECT_EQ(read_bytes(old_image), "#!/bin/sh\necho old\n");
        EXPECT_FALSE(exited);
    }

    fs::path dir, old_image;
    HttpServer server;
    std::mutex mutex;
    std::string manifest = R"({"version":"0.2.0","url":"u"})";
    int manifest_status = 200;
    std::shared_future<void> manifest_gate, download_gate;
    std::atomic<bool> download_started{false}, exited{false};
    updater::Settings us;
    QPointer<settings::Settings> root;
};

}  // namespace

TEST_F(UpdatesTest, StatusTextsFollowEachCheck) {
    Gate first;
    hold_manifest(first);
    open_updates();
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(root->current()->page()->title().toStdString(), "Updates");
    EXPECT_EQ(row_value("status"), "Checking…");
    EXPECT_EQ(row_value("version"), "0.2.0");
    ASSERT_NE(button("check"), nullptr);
    EXPECT_TRUE(button("check")->loading());
    EXPECT_EQ(button("check")->label().toStdString(), "Check for updates");
    first.open();
    wait_idle();
    EXPECT_EQ(row_value("status"), "You're up to date");
    EXPECT_EQ(row_value("version"), "0.2.0");
    EXPECT_FALSE(button("check")->loading());
    EXPECT_EQ(button("install"), nullptr);
    ASSERT_TRUE(model->update_check());
    EXPECT_FALSE(model->update_check()->update);

    // A newer release, found through the button.
    {
        std::lock_guard lock(mutex);
        manifest_gate = {};
    }
    offer("0.3.0", sign("release"), "Faster rounds");
    QTest::mouseClick(button("check"), Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(row_value("status"), "tarvelo 0.3.0 is available");
    ASSERT_NE(button("install"), nullptr);
    EXPECT_EQ(button("install")->label().toStdString(), "Install 0.3.0 and restart");
    EXPECT_EQ(button("check"), nullptr);
    auto* notes = root->current()->findChild<QLabel*>(QStringLiteral("release-notes"));
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->text().toStdString(), "Faster rounds");
    EXPECT_FALSE(banner());

    // A failed check shows in the Status row, not as a banner; the update found before stays offered.
    answer("{}", 500);
    open_updates();
    wait_idle();
    EXPECT_EQ(row_value("status"),
              "Couldn't check for updates: Could not fetch a valid release JSON from the remote");
    EXPECT_FALSE(banner());
    EXPECT_EQ(root->current()->findChild<QWidget*>(QStringLiteral("page-error")), nullptr);
    ASSERT_NE(button("install"), nullptr);
    EXPECT_EQ(model->update_check()->update->version, "0.3.0");
}

// A release whose signature doesn't hold is refused and the old program stays; the install runs again
// from the same button, which clears the banner while it runs, and the signed release replaces the program
// and restarts it through the shell.
TEST_F(UpdatesTest, InstallsASignedReleaseAndRefusesBadSignatures) {
    const std::string good = sign("release");
    const std::string stranger = sign("other");

    offer("0.3.0", stranger);
    open_updates();
    wait_idle();
    ASSERT_NE(button("install"), nullptr);
    QTest::mouseClick(button("install"), Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(banner(), "The update couldn't be installed. Try again in a moment.");
    EXPECT_NE(root->current()->findChild<QWidget*>(QStringLiteral("page-error")), nullptr);
    expect_old_program();

    // Signed with our key, but the file that arrives isn't the one signed.
    offer("0.3.0", good);
    open_updates();
    wait_idle();
    std::string flipped = read_bytes(dir / "new.AppImage");
    flipped[5] ^= 1;
    write_bytes(dir / "served.AppImage", flipped);
    QTest::mouseClick(button("install"), Qt::LeftButton);
    wait_idle();
    EXPECT_EQ(banner(), "The update couldn't be installed. Try again in a moment.");
    expect_old_program();

    fs::copy_file(dir / "new.AppImage", dir / "served.AppImage", fs::copy_options::overwrite_existing);
    Gate download;
    hold_download(download);
    download_started = false;
    QTest::mouseClick(button("install"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(banner());
    EXPECT_EQ(root->current()->findChild<QWidget*>(QStringLiteral("page-error")), nullptr);
    ASSERT_NE(button("install"), nullptr);
    EXPECT_TRUE(button("install")->loading());
    ASSERT_TRUE(wait_for([&] { return download_started.load(); }));
    download.open();
    wait_idle();
    EXPECT_FALSE(banner());
    EXPECT_TRUE(exited);
    EXPECT_EQ(read_bytes(old_image), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(old_image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "args"); }, std::chrono::seconds(60)));
    EXPECT_EQ(read_bytes(dir / "args"), "-c\nsleep 1; exec \"$0\"\n" + old_image.string() + "\n");
}

// An install is at work wherever it is looked at until it ends, whoever started it: the screen opened
// again after the window was closed, a popover opened meanwhile, and an open screen when an install
// starts elsewhere show Install busy, and a press there starts nothing and shows no error. Once the
// install has ended they are at rest again.
TEST_F(UpdatesTest, AnInstallIsBusyWhereverItIsSeen) {
    us.shell = "/bin/true";
    offer("0.3.0", sign("release"));
    open_updates();
    wait_idle();
    ASSERT_TRUE(model->update_check());
    const updater::UpdateCheck offered = *model->update_check();
    Gate download;
    hold_download(download);
    ASSERT_NE(button("install"), nullptr);
    QTest::mouseClick(button("install"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return download_started.load(); }));

    // Settings closed and opened again: the new screen knows of the install only from the updater.
    windows::settings_window()->close();
    settle();
    windows::open_settings_window();
    root = windows::settings_view();
    ASSERT_NE(root, nullptr);
    open_updates();
    wait_idle();
    ASSERT_NE(button("install"), nullptr);
    EXPECT_TRUE(button("install")->loading());
    EXPECT_FALSE(screen()->install());
    view_support::press(button("install"), view_support::Press::ScreenReader, 1);
    settle();
    EXPECT_TRUE(button("install")->loading());
    EXPECT_FALSE(banner());

    // A popover opened meanwhile.
    std::atomic<int> popover_installs{0};
    popover::Actions actions;
    actions.install = [&](const updater::UpdateCheck& check) {
        ++popover_installs;
        return updater::install_update(us, check, [this] { exited = true; });
    };
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    actions.clock = [] { return std::optional<uint64_t>(); };
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(windows::popover_size);
    QPointer<Popover> popover = new Popover(*model, window, actions, window);
    popover->resize(windows::popover_size);
    window->show();
    settle();
    auto popover_install = [&] { return popover->findChild<QPushButton*>(QStringLiteral("install")); };
    ASSERT_NE(popover_install(), nullptr);
    EXPECT_TRUE(popover_install()->property("loading").toBool());
    EXPECT_FALSE(popover_install()->isEnabled());
    popover->install();
    settle();
    EXPECT_FALSE(popover->installing);
    EXPECT_EQ(popover_installs.load(), 0);

    // The download fails its signature: the install ends, and every view is at rest.
    write_bytes(dir / "served.AppImage", "not the release");
    ::testing::internal::CaptureStderr();
    download.open();
    ASSERT_TRUE(wait_for([&] { return button("install") && !button("install")->loading(); }));
    settle();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(popover_install()->isEnabled());
    EXPECT_FALSE(popover_install()->property("loading").toBool());
    EXPECT_FALSE(popover->install_error);
    EXPECT_FALSE(banner());

    // One started elsewhere, with the screen open: busy while it runs, at rest when it has ended.
    Gate second;
    hold_download(second);
    download_started = false;
    // However this test ends, the install elsewhere is let go and waited for: a thread left joinable would
    // end the whole program, and the tests after this one would never report.
    std::thread elsewhere;
    const auto let_go = qScopeGuard([&] {
        second.open();
        if (elsewhere.joinable()) elsewhere.join();
    });
    elsewhere = std::thread([&] { (void)updater::install_update(us, offered, [] {}); });
    ASSERT_TRUE(wait_for([&] { return download_started.load(); }));
    ASSERT_TRUE(wait_for([&] { return button("install") && button("install")->loading(); }));
    EXPECT_FALSE(screen()->install());
    settle();
    EXPECT_FALSE(banner());
    ::testing::internal::CaptureStderr();
    second.open();
    elsewhere.join();
    ASSERT_TRUE(wait_for([&] { return button("install") && !button("install")->loading(); }));
    (void)::testing::internal::GetCapturedStderr();
    const auto requests = server.requests();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/download"; }),
        2);
    expect_old_program();
    window->close();
    settle();
}

// Two presses of the check or the install button in one turn of the event loop, and one more while the
// work runs, start one job: the button stays at work, and no second job reports back, refused or not.
class OneJobPerPress : public UpdatesTest,
                       public ::testing::WithParamInterface<std::tuple<view_support::Press, std::string>> {};

TEST_P(OneJobPerPress, StartsOneJob) {
    const auto& [way, id] = GetParam();
    const bool install = id == "install";
    us.shell = "/bin/true";
    if (install) offer("0.3.0", sign("release"));
    open_updates();
    wait_idle();
    ASSERT_NE(button(id.c_str()), nullptr);
    Gate gate;
    if (install)
        hold_download(gate);
    else
        hold_manifest(gate);
    server.clear_requests();

    view_support::press(button(id.c_str()), way, 2);
    settle();
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_NE(button(id.c_str()), nullptr);
    EXPECT_TRUE(button(id.c_str())->loading());
    view_support::press(button(id.c_str()), way, 1);
    settle();
    EXPECT_TRUE(button(id.c_str())->loading());
    gate.open();
    wait_idle();
    // Every job started has now ended and reported; one that never ran reports its cancellation.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.last().path, install ? "/download" : "/latest.json");
    EXPECT_FALSE(banner());
    EXPECT_FALSE(screen()->message());
    EXPECT_EQ(exited.load(), install);
}

INSTANTIATE_TEST_SUITE_P(EveryPress, OneJobPerPress,
                         ::testing::Combine(::testing::ValuesIn(view_support::every_press),
                                            ::testing::Values("check", "install")),
                         [](const auto& info) {
                             return view_support::press_name(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param);
                         });

// Leaving while a check runs: its outcome is dropped and the model keeps the result it had.
TEST_F(UpdatesTest, ACheckEndingAfterTheScreenLeftIsDropped) {
    updater::Update earlier;
    earlier.version = "0.3.0";
    model->store_update({earlier, "0.2.0"});
    Gate gate;
    hold_manifest(gate);
    answer(R"({"version":"0.2.0","url":"u"})", 200);
    open_updates();
    EXPECT_EQ(row_value("status"), "Checking…");
    EXPECT_EQ(button("install")->label().toStdString(), "Install 0.3.0 and restart");
    ASSERT_TRUE(server.wait_for_requests(1));
    root->select(selection::General{});
    gate.open();
    // Ends once the check has handed over its outcome; the interface thread then drops it.
    ASSERT_TRUE(runtime.shutdown(std::chrono::seconds(30)));
    settle();
    ASSERT_TRUE(model->update_check());
    ASSERT_TRUE(model->update_check()->update);
    EXPECT_EQ(model->update_check()->update->version, "0.3.0");
}

// A long status takes the room its label leaves: in the window's own width a failed check's text reads
// on one or two lines at the row's right end, not in a narrow column of many.
TEST_F(UpdatesTest, ALongStatusTakesTheWidthOfItsRow) {
    QWidget* window = windows::settings_window();
    ASSERT_NE(window, nullptr);
    window->resize(900, 620);
    answer("{}", 500);
    open_updates();
    wait_idle();
    ASSERT_EQ(row_value("status"),
              "Couldn't check for updates: Could not fetch a valid release JSON from the remote");
    for (const char* id : {"status", "version"}) {
        SCOPED_TRACE(id);
        auto* row = root->current()->findChild<QWidget*>(QString::fromLatin1(id));
        ASSERT_NE(row, nullptr);
        const auto labels = row->findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        QLabel* label = labels.front();
        QLabel* value = labels.back();
        const QRect ink = view_support::ink_box(value);
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_LE(ink.height(), 2 * value->fontMetrics().lineSpacing());
        // Label and value stand at the two ends, with the row's gap between them.
        const int value_right = value->mapTo(row, ink.topRight()).x();
        EXPECT_GE(value_right, row->width() - ui::rem(0.75) - 4);
        EXPECT_GE(value->mapTo(row, ink.topLeft()).x(), label->geometry().right() + ui::rem(0.75));
        EXPECT_EQ(label->mapTo(row, QPoint(0, 0)).x(), ui::rem(0.75));
    }
}

namespace {

// The line the install wrote to standard error among whatever else went there.
std::string install_line(const std::string& err) {
    const size_t start = err.find("update install failed: ");
    if (start == std::string::npos) return "(none in " + ::testing::PrintToString(err) + ")";
    return err.substr(start, err.find('\n', start) - start);
}

}  // namespace

// Texts the release server chose (a version, release notes, an address) reach the Status row, the
// release notes, both banners and the install's line on standard error with each control character,
// override and isolate replaced: none ends a line, drives a terminal or shows its text turned around. The
// direction marks of ordinary text stay, a tab and a line break on one line show as a space, and the
// release notes keep their lines, whichever break ends them.
TEST_F(UpdatesTest, TextsOfTheReleaseServerAreShownWithoutControls) {
    const std::string replaced = "\uFFFD";
    const std::string as_space = " ";  // a line break on one line
    const struct {
        const char* name;
        std::string character;
        std::string line;   // what a one-line text shows of it
        std::string notes;  // what the release notes show
    } crafted[] = {
        {"RLO", "\u202e", replaced, replaced}, {"LRI", "\u2066", replaced, replaced},
        {"RLI", "\u2067", replaced, replaced}, {"FSI", "\u2068", replaced, replaced},
        {"PDI", "\u2069", replaced, replaced}, {"ESC", "\x1b", replaced, replaced},
        {"BEL", "\a", replaced, replaced},     {"CR", "\r", as_space, "\n"},
        {"LF", "\n", as_space, "\n"},          {"LS", "\u2028", as_space, "\n"},
        {"LRM", "\u200e", "\u200e", "\u200e"}, {"RLM", "\u200f", "\u200f", "\u200f"},
        {"ALM", "\u061c", "\u061c", "\u061c"}, {"TAB", "\t", " ", " "},
    };
    const std::string signature = sign("release");
    const std::string address = server.url("/download");
    ASSERT_EQ(address.rfind("http://", 0), 0u);

    // The popover beside the screen, on the same model and the same install.
    popover::Actions actions;
    actions.install = [this](const updater::UpdateCheck& check) {
        return updater::install_update(us, check, [this] { exited = true; });
    };
    actions.open_url = [](const QUrl&) {};
    actions.open_settings = [] {};
    actions.clock = [] { return std::optional<uint64_t>(); };
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(windows::popover_size);
    QPointer<Popover> popover = new Popover(*model, window, actions, window);
    popover->resize(windows::popover_size);
    window->show();
    settle();

    for (const auto& c : crafted) {
        SCOPED_TRACE(c.name);
        const std::string& x = c.character;
        answer(nlohmann::json{{"version", "0.3.0" + x}, {"url", "u"}}.dump(), 200);
        open_updates();
        wait_idle();
        EXPECT_EQ(row_value("status"),
                  "Couldn't check for updates: invalid semantic version `0.3.0" + c.line + "`");

        // Refused as the download starts, quoted in the log.
        const std::string crafted_address = "ht" + x + address.substr(2);
        const nlohmann::json entry{
            {"url", crafted_address}, {"signature", signature}, {"format", "appimage"}};
        answer(nlohmann::json{{"version", "0.3.0"},
                              {"notes", "Fixes" + x + "rounds"},
                              {"platforms", {{"linux-x86_64", entry}}}}
                   .dump(),
               200);
        open_updates();
        wait_idle();
        EXPECT_EQ(row_value("status"), "tarvelo 0.3.0 is available");
        const std::string notes = "Fixes" + c.notes + "rounds";
        auto* caption = root->current()->findChild<QLabel*>(QStringLiteral("release-notes"));
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text().toStdString(), notes);
        ASSERT_NE(popover, nullptr);
        auto* line = popover->findChild<QLabel*>(QStringLiteral("update-notes"));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(), "You have 0.2.0. " + notes);

        const std::string logged = "update install failed: invalid URL: ht" + c.line + address.substr(2);
        ASSERT_NE(button("install"), nullptr);
        ::testing::internal::CaptureStderr();
        QTest::mouseClick(button("install"), Qt::LeftButton);
        wait_idle();
        EXPECT_EQ(install_line(::testing::internal::GetCapturedStderr()), logged);
        EXPECT_EQ(banner(), "The update couldn't be installed. Try again in a moment.");

        ::testing::internal::CaptureStderr();
        popover->install();
        ASSERT_TRUE(wait_for([&] { return popover && !popover->installing; }));
        settle();
        EXPECT_EQ(install_line(::testing::internal::GetCapturedStderr()), logged);
        auto* error = popover->findChild<QLabel*>(QStringLiteral("install-error"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text().toStdString(), "The update couldn't be installed. Try again in a moment.");
        expect_old_program();
    }
    window->close();
    settle();
}
