// test-session: --watcher --no-keyring --no-notify
// The tray item as the watcher stand-in and a host see it, and the tray host check in every situation
// the session can stage.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/launch.hpp"
#include "gui/tray.hpp"
#include "gui/tray_dbus.hpp"
#include "support/qt_wait.hpp"
#include "support/source_paths.hpp"

using namespace tarvelo;
using nlohmann::json;
using tarvelo::testing::wait_for;

namespace {

const int short_timeout_ms = 1000;

std::vector<json> log_records(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines: the stand-in may be half-way through appending the last one.
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start) out.push_back(json::parse(all.substr(start, end - start)));
    return out;
}

std::vector<json> watcher_log() {
    const char* path = std::getenv("TARVELO_TEST_WATCHER_LOG");
    return path ? log_records(path) : std::vector<json>{};
}

std::optional<json> find_event(const std::string& event, const std::string& service,
                               const char* signal = nullptr) {
    for (const json& record : watcher_log())
        if (record.value("event", "") == event && record.value("service", "") == service &&
            (!signal || record.value("signal", "") == signal))
            return record;
    return std::nullopt;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Recorder {
    std::mutex mutex;
    std::vector<TrayEvent> tray;
    std::vector<std::string> menu;

    tray::Hooks hooks() {
        tray::Hooks h;
        h.tray_event = [this](TrayEvent e) {
            std::lock_guard lock(mutex);
            tray.push_back(std::move(e));
        };
        h.menu_event = [this](std::string id) {
            std::lock_guard lock(mutex);
            menu.push_back(std::move(id));
        };
        return h;
    }
    size_t tray_count() {
        std::lock_guard lock(mutex);
        return tray.size();
    }
    size_t menu_count() {
        std::lock_guard lock(mutex);
        return menu.size();
    }
};

tray::Attributes attributes() {
    tray::Attributes a;
    a.id = "main";
    a.menu = {{"status", "Show status", true},
              {"settings", "Settings\u2026", true},
              {"quit", "Quit tarvelo", true}};
    a.icon = tray::render_icon(Health::Ok, false);
    a.tooltip = "tarvelo";
    return a;
}

// A host's own connection, as a panel has.
QDBusConnection host_bus() {
    static QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "test-host");
    return bus;
}

QDBusMessage call(const std::string& service, const char* path, const char* interface, const char* method,
                  const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromStdString(service), path, interface, method);
    m.setArguments(args);
    return host_bus().call(m, QDBus::Block, 5000);
}

QVariant item_property(const std::string& service, const char* name) {
    const QDBusMessage reply = call(service, tray::item_path, "org.freedesktop.DBus.Properties", "Get",
                                    {QStringLiteral("org.kde.StatusNotifierItem"), QString(name)});
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

}  // namespace

TEST(TrayItem, RegistersWithTheWatcherShowingItsProperties) {
    Recorder recorder;
    auto item = tray::Item::build(attributes(), recorder.hooks(), short_timeout_ms);
    ASSERT_TRUE(item.ok()) << item.error();
    const std::string service = (*item)->service_name();
    EXPECT_EQ(service,
              "org.kde.StatusNotifierItem-" + std::to_string(QCoreApplication::applicationPid()) + "-1");

    std::optional<json> record;
    ASSERT_TRUE(wait_for([&] { return (record = find_event("registered", service)).has_value(); }));
    ASSERT_TRUE(record->contains("properties")) << record->dump();
    const json& p = (*record)["properties"];
    EXPECT_EQ(p["Id"], "main");
    EXPECT_EQ(p["Title"], "");
    EXPECT_EQ(p["Category"], "ApplicationStatus");
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["Menu"], "/MenuBar");
    EXPECT_EQ(p["ItemIsMenu"], false);
    EXPECT_EQ(p["ToolTip"], json::parse(R"(["", [], "tarvelo", ""])"));
    // Every size, smallest first; the 32 px picture among them.
    const tray::Icon icon = tray::render_icon(Health::Ok, false);
    ASSERT_EQ(p["IconPixmap"].size(), 5u);
    const int sizes[] = {16, 22, 24, 32, 48};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p["IconPixmap"][i][0], sizes[i]);
        EXPECT_EQ(p["IconPixmap"][i][1], sizes[i]);
    }
    EXPECT_EQ(p["IconPixmap"][3][2], hex(icon.argb));
    EXPECT_EQ(p["IconPixmap"][0][2], hex(icon.more[0].argb));

    const json& menu = (*record)["menu"];
    ASSERT_EQ(menu["children"].size(), 3u) << record->dump();
    const char* labels[] = {"Show status", "Settings\u2026", "Quit tarvelo"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(menu["children"][i]["id"], i + 1);
        EXPECT_EQ(menu["children"][i]["properties"]["label"], labels[i]);
        EXPECT_EQ(menu["children"][i]["properties"]["enabled"], true);
    }
}

TEST(TrayItem, HostCallsReachTheHooks) {
    Recorder recorder;
    auto item = tray::Item::build(attributes(), recorder.hooks(), short_timeout_ms);
    ASSERT_TRUE(item.ok()) << item.error();
    const std::string service = (*item)->service_name();
    const char* sni = "org.kde.StatusNotifierItem";

    struct Click {
        const char* method;
        TrayEvent::Button button;
    };
    const Click clicks[] = {{"Activate", TrayEvent::Button::Left},
                            {"SecondaryActivate", TrayEvent::Button::Middle},
                            {"ContextMenu", TrayEvent::Button::Right}};
    for (const Click& c : clicks) {
        const QDBusMessage reply = call(service, tray::item_path, sni, c.method, {12, 34});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << c.method << reply.errorMessage().toStdString();
    }
    ASSERT_TRUE(wait_for([&] { return recorder.tray_count() == 3; }));
    for (size_t i = 0; i < 3; ++i) {
        const TrayEvent& e = recorder.tray[i];
        EXPECT_EQ(e.kind, TrayEvent::Kind::Click);
        EXPECT_EQ(e.button, clicks[i].button) << clicks[i].method;
        EXPECT_EQ(e.button_state, TrayEvent::ButtonState::Up);
        EXPECT_EQ(e.id, "main");
        EXPECT_EQ(e.position.x, 12);
        EXPECT_EQ(e.position.y, 34);
    }

    // Only "clicked" on a known entry counts.
    const char* dbusmenu = "com.canonical.dbusmenu";
    for (int id : {1, 2, 3}) {
        const QDBusMessage reply =
            call(service, tray::menu_path, dbusmenu, "Event",
                 {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    (void)call(service, tray::menu_path, dbusmenu, "Event",
               {1, QStringLiteral("hovered"), QVariant::fromValue(QDBusVariant(0)), 0u});
    (void)call(service, tray::menu_path, dbusmenu, "Event",
               {9, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    ASSERT_TRUE(wait_for([&] { return recorder.menu_count() >= 3; }));
    QThread::msleep(50);  // let a wrongly forwarded event show up
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.menu, (std::vector<std::string>{"status", "settings", "quit"}));
}

TEST(TrayItem, ChangesReachTheHost) {
    Recorder recorder;
    auto item = tray::Item::build(attributes(), recorder.hooks(), short_timeout_ms);
    ASSERT_TRUE(item.ok()) << item.error();
    const std::string service = (*item)->service_name();
    ASSERT_TRUE(wait_for([&] { return find_event("registered", service).has_value(); }));

    const auto failing = tray::render_icon(Health::Failing, true);
    ASSERT_TRUE((*item)->set_icon(failing).ok());
    ASSERT_TRUE((*item)->set_tooltip("tarvelo: 2 failing, 1 warning").ok());
    ASSERT_TRUE((*item)->set_title(std::string("2")).ok());

    // The setters return once applied, so a host reading now sees the new values.
    tray::wire::register_types();
    const auto pixmaps = qdbus_cast<tray::wire::Pixmaps>(item_property(service, "IconPixmap"));
    ASSERT_EQ(pixmaps.size(), 5);
    EXPECT_EQ(pixmaps[3].width, 32);
    EXPECT_EQ(std::vector<uint8_t>(pixmaps[3].bytes.begin(), pixmaps[3].bytes.end()), failing.argb);
    EXPECT_EQ(pixmaps[4].width, 48);
    EXPECT_EQ(std::vector<uint8_t>(pixmaps[4].bytes.begin(), pixmaps[4].bytes.end()), failing.more[3].argb);
    const auto tip = qdbus_cast<tray::wire::ToolTip>(item_property(service, "ToolTip"));
    EXPECT_EQ(tip.title.toStdString(), "tarvelo: 2 failing, 1 warning");
    EXPECT_EQ(item_property(service, "Title").toString().toStdString(), "2");

    std::optional<json> updated;
    ASSERT_TRUE(wait_for([&] { return (updated = find_event("updated", service, "NewTitle")).has_value(); }));
    EXPECT_EQ((*updated)["properties"]["Title"], "2");
    EXPECT_TRUE(find_event("updated", service, "NewIcon").has_value());

    ASSERT_TRUE((*item)->set_title(std::nullopt).ok());
    EXPECT_EQ(item_property(service, "Title").toString().toStdString(), "");
}

// Each row runs this program again inside a session of its own that stages the situation.
TEST(TrayCheck, ReasonsForEverySituation) {
    struct Case {
        const char* session;
        const char* desktop;
        const char* check;  // what the child prints
    };
    const std::string watcher = "org.kde.StatusNotifierWatcher";
    const std::string gnome = " (GNOME needs the AppIndicator extension for tray icons)";
    const Case cases[] = {
        {"--watcher", "KDE", "none"},
        {"--watcher=no-host", "KDE", "org.kde.StatusNotifierWatcher has no host to draw the icon"},
        {"--watcher=no-host", "ubuntu:GNOME",
         "org.kde.StatusNotifierWatcher has no host to draw the icon (GNOME needs the AppIndicator extension "
         "for "
         "tray icons)"},
        {"--watcher=property-error", "KDE", "none"},
        {"--watcher=activatable", "KDE", "none"},
        {"--no-watcher", "GNOME-Flashback", "nothing provides org.kde.StatusNotifierWatcher"},
        {"--no-watcher", "gnome",
         "nothing provides org.kde.StatusNotifierWatcher (GNOME needs the AppIndicator extension for tray "
         "icons)"},
        {"--no-bus", "KDE", "no session bus: "},
    };
    const QString session = QString::fromStdString(tarvelo::testing::session_script().string());
    for (const Case& c : cases) {
        QProcess child;
        child.start(session, {c.session, "--no-keyring", "--no-notify", "--",
                              QCoreApplication::applicationFilePath(), "--tray-check-child", c.desktop});
        ASSERT_TRUE(child.waitForFinished(20000)) << c.session;
        const std::string out = child.readAllStandardOutput().trimmed().toStdString();
        if (std::string(c.session) == "--no-bus")
            EXPECT_EQ(out.rfind(c.check, 0), 0u) << out;
        else
            EXPECT_EQ(out, c.check) << c.session << " " << c.desktop << "\n"
                                    << child.readAllStandardError().toStdString();
    }
}

// The registration fails where the watcher refuses the item (the item stays built, waiting for a
// watcher that takes it), and succeeds where the watcher must be started.
TEST(TrayCheck, BuildOutcomeFollowsTheWatcher) {
    struct Case {
        const char* session;
        const char* outcome;
    };
    const Case cases[] = {{"--watcher=refuse", "registrations refused"}, {"--watcher=activatable", "built"}};
    const QString session = QString::fromStdString(tarvelo::testing::session_script().string());
    for (const Case& c : cases) {
        QProcess child;
        child.start(session, {c.session, "--no-keyring", "--no-notify", "--",
                              QCoreApplication::applicationFilePath(), "--tray-build-child"});
        ASSERT_TRUE(child.waitForFinished(20000)) << c.session;
        EXPECT_EQ(child.readAllStandardOutput().trimmed().toStdString(), c.outcome)
            << c.session << "\n"
            << child.readAllStandardError().toStdString();
    }
}

// Every road back to a watcher that fails the item, each staged by a stand-in of its mode in a session
// of its own (see roads_child). With a short pace the tries in a row end after ten that failed, the
// first one answered included: eleven registrations, and then neither a drop nor a host's coming brings
// another; with a long one the second try goes at once and the third waits. Either way a watcher that
// starts afterwards gets the item at once.
TEST(TrayRegistration, EveryRoadBackToAFailingWatcherIsPacedAndBounded) {
    struct Case {
        const char* mode;
        const char* pace;
        std::string expected;
    };
    const std::string dropped = "resting: the watcher dropped it\n";
    const std::string rest = "registrations: 11 in 21 calls\na new watcher: took the item\n";
    const std::string paced =
        "registrations before a new watcher: 2 in 3 calls\na new watcher: took the item\n";
    const Case cases[] = {
        // The ten-drop bound, whatever order a drop and a host's announcement come in.
        {"drop", "short", "first: taken\n" + dropped + rest},
        {"drop-announce", "short", "first: taken\n" + dropped + rest},
        {"announce-drop", "short", "first: taken\n" + dropped + rest},
        {"refuse-announce", "short", "first: registrations refused\nresting: registrations refused\n" + rest},
        {"no-reply", "short", "first: no answer in time\nresting: no answer in time\n" + rest},
        {"timeout", "short", "first: no answer in time\nresting: no answer in time\n" + rest},
        // Started by the bus for each call and ending at each registration: started once a try.
        {"die", "short",
         "first: Message recipient disconnected from message bus without replying\n"
         "resting: Message recipient disconnected from message bus without replying\nstarts: 11\n" +
             rest},
        {"drop", "long", "first: taken\n" + paced},
        {"drop-announce", "long", "first: taken\n" + paced},
        {"refuse-announce", "long", "first: registrations refused\n" + paced},
        {"no-reply", "long", "first: no answer in time\n" + paced},
        {"timeout", "long", "first: no answer in time\n" + paced},
        {"die", "long", "first: Message recipient disconnected from message bus without replying\n" + paced},
        // A drop right after the first answer is heard, and the item registered again.
        {"drop-first", "long", "first: taken\nregistrations: 2 in 3 calls\nheld by the watcher: yes\n"},
        // A registration that stood was kept: each of many drops after one gets the item back at once.
        {"normal", "settled", "first: taken\nback after each of 12 drops: yes\n"},
        // Nor does a watcher that restarts, however soon, and drops the item's first registration each
        // time, as GNOME Shell's extension does: each restart brings it back after the drop.
        {"drop-first", "restarts", "first: taken\nback after each of 12 restarts: yes\n"},
    };
    const QString session = QString::fromStdString(tarvelo::testing::session_script().string());
    for (const Case& c : cases) {
        QProcess child;
        child.start(session, {"--no-watcher", "--no-keyring", "--no-notify", "--",
                              QCoreApplication::applicationFilePath(), "--tray-roads-child", c.mode, c.pace});
        ASSERT_TRUE(child.waitForFinished(300000)) << c.mode;
        EXPECT_EQ(child.readAllStandardOutput().toStdString(), c.expected)
            << c.mode << " " << c.pace << "\n"
            << child.readAllStandardError().toStdString();
    }
}

TEST(TrayCheck, GnomeDetection) {
    struct Case {
        const char* value;
        bool gnome;
    };
    const Case cases[] = {{"ubuntu:GNOME", true}, {"GNOME-Classic:GNOME", true},
                          {"gnome", true},        {"GNOME-Flashback", false},
                          {"KDE", false},         {"", false},
                          {"gnomes", false},      {"\xff:GNOME", false}};
    for (const Case& c : cases) {
        setenv("XDG_CURRENT_DESKTOP", c.value, 1);
        EXPECT_EQ(tray::is_gnome(), c.gnome) << c.value;
    }
    unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_FALSE(tray::is_gnome());
    EXPECT_EQ(main::gnome_hint(), "");
}

namespace {

// The watcher's calls of one method, from its log; with "started", the watchers that started.
size_t count_in(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (const json& record : log_records(log))
        if (what == "started" ? record.value("event", "") == "started" : record.value("method", "") == what)
            ++n;
    return n;
}

// The registrations and every call the watcher was asked by others than this test.
std::string calls_in(const std::string& log) {
    const std::string self = host_bus().baseService().toStdString();
    size_t calls = 0;
    for (const json& record : log_records(log))
        if (record.value("event", "") == "call" && record.value("sender", "") != self) ++calls;
    return std::to_string(count_in(log, "RegisterStatusNotifierItem")) + " in " + std::to_string(calls) +
           " calls";
}

bool watcher_running() {
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner");
    ask << QString(tray::watcher_service);
    return host_bus().call(ask, QDBus::Block, 5000).arguments().value(0).toBool();
}

QDBusMessage tell_watcher(const char* interface, const char* method, const QVariantList& args = {}) {
    return call(tray::watcher_service, tray::watcher_path, interface, method, args);
}

// One case of TrayRegistration: the watcher stand-in in `mode` (for "die" one the bus starts on
// demand), an item built against it, what came of it one fact a line.
int roads_child(const std::string& mode, const std::string& pace) {
    using std::chrono::milliseconds;
    using namespace std::chrono_literals;
    const std::string dir = std::getenv("TARVELO_TEST_SESSION_DIR");
    const std::string log = dir + "/roads.log";
    const std::string script = (tarvelo::testing::source_dir() / "tests/support/watcher.py").string();
    const auto limit = 120s;  // generous: a loaded machine can hold a watcher a while

    QProcess watcher;
    if (mode == "die") {
        std::ofstream(std::string(std::getenv("TARVELO_TEST_SERVICE_DIR")) +
                      "/org.kde.StatusNotifierWatcher.service")
            << "[D-BUS Service]\nName=org.kde.StatusNotifierWatcher\nExec=/usr/bin/python3 \"" << script
            << "\" --mode die --log-calls --log \"" << log << "\"\n";
    } else {
        watcher.start("/usr/bin/python3",
                      {QString::fromStdString(script), "--mode", QString::fromStdString(mode), "--log-calls",
                       "--log", QString::fromStdString(log)});
        if (!wait_for(watcher_running, limit)) return 1;
    }

    tray::Pacing pacing;
    pacing.tries = 10;
    if (pace == "short") {
        pacing.first = milliseconds(1);
        pacing.longest = milliseconds(4);
        pacing.settle = 1h;
    } else {
        pacing.first = pacing.longest = 1h;
        pacing.settle = pace == "settled" ? 0ms : 1h;
    }
    std::atomic<int> registered{0};
    std::mutex mutex;
    std::optional<std::string> resting;
    tray::Hooks hooks;
    hooks.registered = [&] { ++registered; };
    hooks.resting = [&](std::string reason) {
        std::lock_guard lock(mutex);
        resting = std::move(reason);
    };
    // Long enough for the bus to start a watcher on a loaded machine.
    auto built = tray::Item::build(attributes(), std::move(hooks), 20000, true, pacing);
    if (!built) return 1;
    auto& item = *built;
    std::printf("first: %s\n", item->registration_error().value_or("taken").c_str());
    const auto registrations = [&] { return count_in(log, "RegisterStatusNotifierItem"); };

    if (pace == "short") {
        const bool rests = wait_for(
            [&] {
                std::lock_guard lock(mutex);
                return resting.has_value();
            },
            limit);
        if (!rests) {
            std::printf("resting: no, after %s\n", calls_in(log).c_str());
            return 0;
        }
        std::printf("resting: %s\n", resting->c_str());
        if (mode != "die") {
            // A drop and a host's coming, which an item at rest leaves alone; then a call that the tray
            // thread answers after it handled both.
            tell_watcher("dev.tarvelo.TestWatcher", "Drop");
            tell_watcher(tray::watcher_service, "RegisterStatusNotifierHost", {QStringLiteral("host")});
            (void)item_property(item->service_name(), "Id");
        } else {
            std::printf("starts: %zu\n", count_in(log, "started"));
        }
        std::printf("registrations: %s\n", calls_in(log).c_str());
    } else if (pace == "long") {
        if (!wait_for([&] { return registrations() >= 2; }, limit)) return 1;
        if (mode == "drop-first") {
            const auto held = [&] {
                const QDBusMessage reply = tell_watcher(
                    "org.freedesktop.DBus.Properties", "Get",
                    {QString(tray::watcher_service), QStringLiteral("RegisteredStatusNotifierItems")});
                return reply.arguments().value(0).value<QDBusVariant>().variant().toStringList().contains(
                    QString::fromStdString(item->service_name() + "/StatusNotifierItem"));
            };
            const bool kept = wait_for(held, limit);
            std::printf("registrations: %s\nheld by the watcher: %s\n", calls_in(log).c_str(),
                        kept ? "yes" : "no");
            return 0;
        }
    } else if (pace == "restarts") {
        // Each time: the registration the watcher drops and the one it keeps.
        bool back = true;
        for (size_t i = 0; i <= 12 && back; ++i) {
            if (i > 0) tell_watcher("dev.tarvelo.TestWatcher", "Restart");
            back = wait_for([&] { return registrations() >= 2 * (i + 1); }, limit);
        }
        std::printf("back after each of 12 restarts: %s\n", back ? "yes" : "no");
        return 0;
    } else {
        bool back = true;
        for (int i = 1; i <= 12 && back; ++i) {
            tell_watcher("dev.tarvelo.TestWatcher", "Drop");
            back = wait_for([&] { return registered.load() >= i; }, limit);
        }
        std::printf("back after each of 12 drops: %s\n", back ? "yes" : "no");
        return 0;
    }

    // The failing watcher goes, and one that keeps the item starts. Before, a try that went without a
    // pause would reach it: once the watcher answered a call, what it said of the last try has gone out;
    // once the item answered one after that (twice, as a retry may wait for the next turn of its loop)
    // it has handled it; and once the watcher answers again it has logged that retry's first call.
    if (mode != "die") {
        (void)tell_watcher("org.freedesktop.DBus.Peer", "Ping");
        (void)item_property(item->service_name(), "Id");
        (void)item_property(item->service_name(), "Id");
        (void)tell_watcher("org.freedesktop.DBus.Peer", "Ping");
    }
    if (watcher.state() != QProcess::NotRunning) {
        watcher.terminate();
        watcher.waitForFinished(10000);
    }
    if (!wait_for([] { return !watcher_running(); }, limit)) return 1;
    const std::string before = calls_in(log);
    const std::string fresh_log = dir + "/fresh.log";
    QProcess fresh;
    fresh.start("/usr/bin/python3",
                {QString::fromStdString(script), "--log", QString::fromStdString(fresh_log)});
    const bool taken = wait_for(
        [&] {
            for (const json& record : log_records(fresh_log))
                if (record.value("event", "") == "registered" && record.contains("properties")) return true;
            return false;
        },
        limit);
    if (pace == "long") std::printf("registrations before a new watcher: %s\n", before.c_str());
    std::printf("a new watcher: %s\n", taken ? "took the item" : "did not get it");
    std::fflush(stdout);
    item.reset();
    fresh.terminate();
    fresh.waitForFinished(10000);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == "--tray-check-child") {
        setenv("XDG_CURRENT_DESKTOP", args[2].toUtf8().constData(), 1);
        const auto reason = main::tray_problem(main::gnome_hint(), short_timeout_ms);
        std::printf("%s\n", reason ? reason->c_str() : "none");
        return 0;
    }
    if (args.size() >= 4 && args[1] == "--tray-roads-child")
        return roads_child(args[2].toStdString(), args[3].toStdString());
    if (args.size() >= 2 && args[1] == "--tray-build-child") {
        // Both watchers answer: the limit is only reached when a loaded machine starts the activatable
        // one slowly, so it is generous.
        auto item = tray::Item::build(attributes(), {}, 15000);
        if (!item)
            std::printf("%s\n", item.error().c_str());
        else
            std::printf("%s\n", (*item)->registration_error().value_or("built").c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
