// test-session: --keyring --watcher --notify
// The test session is what it claims: its own folders and bus, an unlocked keyring, stand-ins that answer
// and log, the modes later tests rely on, and nothing left running afterwards.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/session_log.hpp"
#include "support/shell.hpp"
#include "support/source_paths.hpp"

using tarvelo::testing::shell_quote;

namespace {

namespace fs = std::filesystem;
using tarvelo::testing::session_log;
using tarvelo::testing::wait_for_session_log;

// Unset and set-but-empty variables both come back as an empty string, so callers test for
// emptiness rather than for null.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

// What run reports: the exit status and everything the command wrote to standard output and
// standard error, interleaved.
struct Outcome {
    int status;
    std::string output;
};

// The session script under test.
const std::string& session() {
    // Looked up once, on the first call, and reused by every later test in the process.
    static const std::string path = tarvelo::testing::session_script().string();
    return path;
}

// Runs a shell command line; returns its exit status and its standard output and error.
Outcome run(const std::string& command) {
    // Appending 2>&1 sends standard error into the same pipe, so the output is in the order the
    // command wrote it.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    // Reads in 4096-byte chunks until fread returns 0, appending exactly n bytes each time so a
    // short last chunk keeps its length.
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    int status = pclose(pipe);
    // A command ended by a signal is reported as a shell would, as 128 plus the signal number:
    // SIGTERM (15) gives 143.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// A nested session with the given options running a shell script.
Outcome in_session(const std::string& options, const std::string& script) {
    // The script is quoted into a single argument for sh -c; everything after -- is the command
    // the session runs, and the options go before it.
    return run(session() + " " + options + " -- sh -c " + shell_quote(script));
}

// Synchronous call with no expected reply type and a 5 s default timeout. It returns the reply, or
// nullptr with error set; the caller unrefs the reply.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, GError** error, int timeout_ms = 5000) {
    return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       timeout_ms, nullptr, error);
}

GDBusConnection* session_bus() {
    GError* error = nullptr;
    // The bus named by DBUS_SESSION_BUS_ADDRESS, which the surrounding test session provides. A
    // failure is recorded but nullptr is still returned, so each caller's ASSERT_NE stops the
    // test.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
    return bus;
}

// A missing stat file, for a process already gone, counts as not running. The state letter comes
// after the parenthesised command name; rfind finds the last ')' because the name may contain one.
// For "123 (sh) S 1", ')' is at 7, so +2 reaches "S" at 9. A zombie, state Z, counts as ended.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line.substr(line.rfind(')') + 2, 1) != "Z";
}

// HOME and each XDG folder must be a direct child of the session's own folder and must exist.
TEST(Session, FreshFoldersAndNoDesktopOfTheMachine) {
    const fs::path dir = env("TARVELO_TEST_SESSION_DIR");
    ASSERT_FALSE(dir.empty());
    for (const char* name :
         {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const fs::path value = env(name);
        EXPECT_EQ(value.parent_path(), dir) << name;
        EXPECT_TRUE(fs::is_directory(value)) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat(env("XDG_RUNTIME_DIR").c_str(), &st), 0);
    // Only the permission bits are compared: the runtime folder must be private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // These must be unset, not merely empty, so that nothing finds the machine's display or
    // desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    EXPECT_EQ(env("QT_QPA_PLATFORM"), "offscreen");
    // The trailing slash requires the socket to lie inside the session's bus folder, not merely on
    // a path that starts with the same name.
    EXPECT_NE(env("DBUS_SESSION_BUS_ADDRESS").find("unix:path=" + (dir / "bus").string() + "/"),
              std::string::npos);
    // No service files are present when the session starts.
    EXPECT_TRUE(fs::is_empty(env("TARVELO_TEST_SERVICE_DIR")));
}

TEST(Session, KeyringIsUnlockedAndKeepsSecrets) {
    GDBusConnection* bus = session_bus();
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    GVariant* reply = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), &error);
    // Properties.Get answers (v): the inner variant holds the collection's Locked flag, and both
    // references are dropped after the check.
    ASSERT_NE(reply, nullptr) << error->message;
    GVariant* locked = nullptr;
    g_variant_get(reply, "(v)", &locked);
    EXPECT_FALSE(g_variant_get_boolean(locked));
    g_variant_unref(locked);
    g_variant_unref(reply);

    // One string attribute, "name", ended by the empty entry. The trailing zeros fill the schema's
    // remaining fields.
    static const SecretSchema schema = {"dev.tarvelo.SessionTest",
                                        SECRET_SCHEMA_NONE,
                                        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {}},
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0};
    // Storing into the default collection and then looking up by the same attribute shows that the
    // keyring keeps a secret across calls.
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "session test", "s3cret",
                                           nullptr, &error, "name", "probe", nullptr))
        << error->message;
    gchar* found = secret_password_lookup_sync(&schema, nullptr, &error, "name", "probe", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "s3cret");
    secret_password_free(found);
}

TEST(Session, NotificationServerAnswersAndLogs) {
    GDBusConnection* bus = session_bus();
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    // Arguments in Notify order: app name, replaces id, icon, summary, body, actions, hints,
    // timeout. The summary holds a non-ASCII dot and the body markup characters, so the log check
    // shows the server records them as sent.
    GVariant* reply = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new_parsed("('probe', uint32 0, '', 'Summary ·', 'a <b> & c', @as [], "
                                                "@a{sv} {}, -1)"),
                           &error);
    ASSERT_NE(reply, nullptr) << error->message;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    // The server must hand back a nonzero id.
    EXPECT_GT(id, 0u);
    g_variant_unref(reply);

    auto log = session_log("TARVELO_TEST_NOTIFY_LOG");
    // Exactly one entry: this test is the only one in the session that sends a notification.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], nlohmann::json::parse(R"({"app_name": "probe", "replaces_id": 0, "app_icon": "",
        "summary": "Summary ·", "body": "a <b> & c", "actions": [], "hints": {}, "expire_timeout": -1})"));
}

// A minimal status-notifier item with a one-entry menu, served from this thread's main context.
struct Item {
    // Read on every ToolTip Get, so changing it and then emitting NewToolTip lets the watcher's
    // next read see the new text.
    std::string tooltip = "all good";

    // Property getter for the item interface. self is the Item passed at registration. Any other
    // name sets UnknownProperty and returns nullptr. IconPixmap is a single 1×1 pixel whose four
    // bytes the log shows as "ff102030".
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer self) {
        const std::string prop = name;
        if (prop == "Id") return g_variant_new_string("main");
        if (prop == "Title") return g_variant_new_string("probe");
        if (prop == "Status") return g_variant_new_string("Active");
        if (prop == "Menu") return g_variant_new_object_path("/MenuBar");
        if (prop == "IconPixmap") return g_variant_new_parsed("[(1, 1, [byte 0xff, 0x10, 0x20, 0x30])]");
        if (prop == "ToolTip") {
            const auto* item = static_cast<Item*>(self);
            // ToolTip as (icon name, pixmaps, title, text): no icon name, no pixmaps, title
            // "probe", and the current tooltip as text, which the test reads at index 3.
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "probe",
                                 item->tooltip.c_str());
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
        return nullptr;
    }

    // Answers every method call on the menu interface the same way, whatever its arguments:
    // revision 1, and a root with id 0 holding one item, id 1, labelled "Show status".
    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new_parsed("(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Show status'>}, @av [])>]))"));
    }
};

// Runs pending events of the default main context without blocking, until none remain. The
// registered objects answer the watcher's reads only while this runs.
void iterate() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(Session, WatcherReadsBackRegisteredItems) {
    GDBusConnection* bus = session_bus();
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    GVariant* host = call(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        &error);
    ASSERT_NE(host, nullptr) << error->message;
    // The printed (v) reply; it must read true because the session's watcher counts as a host.
    gchar* printed = g_variant_print(host, FALSE);
    EXPECT_STREQ(printed, "(<true>,)");
    g_free(printed);
    g_variant_unref(host);

    // Our own connection, so closing it makes the item vanish.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        env("DBUS_SESSION_BUS_ADDRESS").c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(conn, nullptr) << error->message;
    Item item;
    // Introspection data covering just what the watcher reads and listens for: the item
    // properties, NewToolTip, and GetLayout.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
        <interface name="org.kde.StatusNotifierItem">
          <property name="Id" type="s" access="read"/><property name="Title" type="s" access="read"/>
          <property name="Status" type="s" access="read"/><property name="Menu" type="o" access="read"/>
          <property name="IconPixmap" type="a(iiay)" access="read"/>
          <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
          <signal name="NewToolTip"/>
        </interface>
        <interface name="com.canonical.dbusmenu">
          <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>
            <arg type="as" direction="in"/><arg type="u" direction="out"/>
            <arg type="(ia{sv}av)" direction="out"/></method>
        </interface></node>)xml",
                                                       &error);
    ASSERT_NE(node, nullptr) << error->message;
    // The vtables are filled in the order method call, get property, set property. The item
    // interface only serves property reads, and the menu interface only serves method calls.
    const GDBusInterfaceVTable item_vtable = {nullptr, &Item::get_property, nullptr, {}};
    const GDBusInterfaceVTable menu_vtable = {&Item::menu_call, nullptr, nullptr, {}};
    // Registration returns id 0 on failure. The same Item serves both objects.
    ASSERT_NE(g_dbus_connection_register_object(conn, "/StatusNotifierItem", node->interfaces[0],
                                                &item_vtable, &item, nullptr, &error),
              0u);
    ASSERT_NE(g_dbus_connection_register_object(conn, "/MenuBar", node->interfaces[1], &menu_vtable, &item,
                                                nullptr, &error),
              0u);
    // RequestName flag 4 is DO_NOT_QUEUE: the call fails rather than wait in line for the name.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    GVariant* owned = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", name.c_str(), 4u), &error);
    ASSERT_NE(owned, nullptr) << error->message;
    // The watcher is told the bus name. It then reads the item at /StatusNotifierItem on that
    // name, as the logged path shows.
    GVariant* registered =
        call(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
             "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), &error);
    ASSERT_NE(registered, nullptr) << error->message;

    // The log is awaited for up to 5 s while iterate turns the main context. Without that turning,
    // the watcher's property and menu reads would get no answer and the registration entry would
    // not appear in time.
    auto log = wait_for_session_log("TARVELO_TEST_WATCHER_LOG", 1, std::chrono::seconds(5), iterate);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["event"], "registered");
    EXPECT_EQ(log[0]["service"], name);
    EXPECT_EQ(log[0]["path"], "/StatusNotifierItem");
    EXPECT_EQ(log[0]["properties"]["Id"], "main");
    EXPECT_EQ(log[0]["properties"]["IconPixmap"], nlohmann::json::parse(R"([[1, 1, "ff102030"]])"));
    EXPECT_EQ(log[0]["properties"]["ToolTip"][3], "all good");
    EXPECT_EQ(log[0]["menu"]["children"][0]["properties"]["label"], "Show status");

    // Change the text first, then signal. The watcher rereads the properties and logs an "updated"
    // entry carrying the new text.
    item.tooltip = "1 failing";
    ASSERT_TRUE(g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierItem",
                                              "org.kde.StatusNotifierItem", "NewToolTip", nullptr, &error));
    log = wait_for_session_log("TARVELO_TEST_WATCHER_LOG", 2, std::chrono::seconds(5), iterate);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["event"], "updated");
    EXPECT_EQ(log[1]["signal"], "NewToolTip");
    EXPECT_EQ(log[1]["properties"]["ToolTip"][3], "1 failing");

    // Closing the private connection drops the item's name, and the watcher logs it as
    // unregistered. No iterate is needed here because nothing is left to answer.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    log = wait_for_session_log("TARVELO_TEST_WATCHER_LOG", 3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["event"], "unregistered");
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
}

// Each mode as seen through a plain D-Bus client inside a session of its own.
TEST(Session, ModesAndLeftOutParts) {
    // Each of these is a gdbus call line; a case appends arguments or combines several with ";".
    const std::string has_owner =
        "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
        "org.freedesktop.DBus.NameHasOwner ";
    const std::string host =
        "gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher "
        "-m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "
        "IsStatusNotifierHostRegistered";
    const std::string activatable =
        "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
        "-m org.freedesktop.DBus.ListActivatableNames";
    const std::string register_item =
        "gdbus call --session -d org.kde.StatusNotifierWatcher "
        "-o /StatusNotifierWatcher "
        "-m org.kde.StatusNotifierWatcher.RegisterStatusNotifierItem /Item";
    // A Notify with a 200 ms limit, from Debian's python with gi.
    const std::string notify =
        "/usr/bin/python3 -c \"from gi.repository import Gio, GLib; b = "
        "Gio.bus_get_sync(Gio.BusType.SESSION); "
        "print(b.call_sync('org.freedesktop.Notifications', '/org/freedesktop/Notifications', "
        "'org.freedesktop.Notifications', 'Notify', GLib.Variant('(susssasa{sv}i)', ('a', 0, '', 's', 'b', "
        "[], "
        "{}, -1)), None, 0, 200, None))\"; cat \"$TARVELO_TEST_NOTIFY_LOG\"";
    struct Case {
        std::string options, script, expected;
    };
    // Each case names the session options, the script run inside, and text its output must
    // contain. With activatable, the watcher is not running until called: NameHasOwner first says
    // false, ListActivatableNames lists the watcher, and the property read then starts it. The two
    // silent cases share a script: one expects the 200 ms timeout, the other the log entry written
    // anyway.
    const std::vector<Case> cases = {
        {"--watcher=no-host", host, "(<false>,)"},
        {"--watcher=property-error", host, "property read refused"},
        {"--watcher=refuse", register_item + "; cat \"$TARVELO_TEST_WATCHER_LOG\"",
         "registrations refused\n{\"event\": \"refused\""},
        {"--watcher=activatable", has_owner + "org.kde.StatusNotifierWatcher; " + activatable + "; " + host,
         "(false,)\n(['org.freedesktop.DBus', 'org.kde.StatusNotifierWatcher'],)\n(<true>,)"},
        {"--no-watcher", has_owner + "org.kde.StatusNotifierWatcher; " + activatable,
         "(false,)\n(['org.freedesktop.DBus'],)"},
        {"--no-keyring", has_owner + "org.freedesktop.secrets", "(false,)"},
        {"--no-notify", has_owner + "org.freedesktop.Notifications; echo \"[${TARVELO_TEST_NOTIFY_LOG:-}]\"",
         "(false,)\n[]"},
        {"--notify=silent", notify, "Timeout was reached"},
        {"--notify=silent", notify, "\"summary\": \"s\""},
        {"--no-bus", "echo \"[${DBUS_SESSION_BUS_ADDRESS:-}]\"", "[]"},
        {"--x", "echo $QT_QPA_PLATFORM; xdpyinfo -display \"$DISPLAY\" | grep -c 'name of display'",
         "xcb\n1"},
        // The window manager's name on the root window, and the work area it keeps.
        {"--wm",
         "echo $QT_QPA_PLATFORM; xprop -root -notype _NET_WORKAREA | cut -d, -f1-4; "
         "xprop -id $(xprop -root _NET_SUPPORTING_WM_CHECK | sed 's/.*# //') -notype _NET_WM_NAME",
         "xcb\n_NET_WORKAREA = 0, 0, 1280, 800\n_NET_WM_NAME = \"Openbox\""},
    };
    // A substring match, so any extra output around the expected text does not fail the case.
    for (const auto& c : cases) {
        const Outcome result = in_session(c.options, c.script);
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.options << "\n"
                                                                     << c.script << "\n---\n"
                                                                     << result.output;
    }
}

TEST(Session, ExitStatusAndUsage) {
    // The command's exit status passes through the session unchanged.
    EXPECT_EQ(in_session("--no-keyring --no-watcher --no-notify", "exit 7").status, 7);
    const Outcome bad = run(session() + " --frobnicate -- true");
    // An unknown option ends the session with status 2 and a message naming the option.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("session: unknown option --frobnicate"), std::string::npos) << bad.output;
}

// Starts four sessions before reading any, so they run at the same time. Each must print a bus
// address distinct from the others and report its keyring unlocked.
TEST(Session, SeveralAtOnceEachWithItsOwnBusAndKeyring) {
    std::vector<FILE*> runs;
    const std::string probe =
        session() +
        " -- sh -c 'echo $DBUS_SESSION_BUS_ADDRESS; gdbus call --session -d "
        "org.freedesktop.secrets -o /org/freedesktop/secrets/aliases/default -m "
        "org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked' 2>&1";
    for (int i = 0; i < 4; ++i) runs.push_back(popen(probe.c_str(), "r"));
    std::vector<std::string> addresses;
    for (FILE* f : runs) {
        std::array<char, 512> line{};
        // fgets keeps the newline, so addresses are compared with it included. A missing line
        // becomes an empty string.
        std::string address = std::fgets(line.data(), line.size(), f) != nullptr ? line.data() : "";
        std::string locked = std::fgets(line.data(), line.size(), f) != nullptr ? line.data() : "";
        // Zero means the command inside, and so the session, ended successfully.
        EXPECT_EQ(pclose(f), 0);
        EXPECT_EQ(locked, "(<false>,)\n");
        for (const auto& other : addresses) EXPECT_NE(address, other);
        addresses.push_back(address);
    }
}

// Starts a session in the background whose command records the session's pids, then waits for them.
struct Background {
    // The forked session's pid, its session folder, and the pids it listed, read from the record
    // file.
    pid_t pid = -1;
    fs::path dir;
    std::vector<pid_t> pids;

    explicit Background(const fs::path& record) {
        const std::string script_path = session();  // read before the fork: the child only execs
        pid = fork();
        // In the child, $$ of sh -c is the command's pid, so the command waits until the session
        // has listed it. The .dir file is written before the mv, so when the parent sees the
        // record, both files are complete. exec sleep keeps the command alive under the same pid.
        if (pid == 0) {
            // The session lists the command's pid once the command has started: wait for that line, so
            // that the copy holds every pid.
            const std::string script =
                "until grep -qx $$ \"$TARVELO_TEST_SESSION_DIR/pids\"; do sleep 0.01; "
                "done; cp \"$TARVELO_TEST_SESSION_DIR/pids\" " +
                record.string() + ".tmp; echo " + "\"$TARVELO_TEST_SESSION_DIR\" >" + record.string() +
                ".dir; mv " + record.string() + ".tmp " + record.string() + "; exec sleep 600";
            execl(script_path.c_str(), script_path.c_str(), "--", "sh", "-c", script.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves the parent's buffers and exit handlers
            // untouched in the child.
            _exit(127);
        }
        // Polls every 5 ms for up to 30 s. On timeout, pids and dir stay empty, and the test's
        // assertions report it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::ifstream in(record);
        for (pid_t p; in >> p;) pids.push_back(p);
        std::ifstream d(record.string() + ".dir");
        std::string line;
        std::getline(d, line);
        dir = line;
    }

    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // A test that stopped before its signal leaves no session behind to hold ctest open.
    ~Background() {
        // WNOHANG returns 0 only while the child is still unreaped. A session the test already
        // reaped returns -1 and is left alone.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // True once the session folder is gone and none of the listed pids is running. Checks again
    // every 10 ms until the limit passes.
    bool all_ended(std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool any = fs::exists(dir);
            for (pid_t p : pids) any = any || running(p);
            if (!any) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

TEST(Session, EndsEverythingItStartedOnASignal) {
    // Record files go under the outer session's folder, so they vanish with it.
    const fs::path scratch = fs::path(env("TARVELO_TEST_SESSION_DIR")) / "scratch";
    fs::create_directories(scratch);
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        Background session(scratch / ("pids-" + std::to_string(sig)));
        // At least five pids are expected, one for each helper and one for the command, as the
        // message lists.
        ASSERT_GE(session.pids.size(), 5u) << "bus, keyring, watcher, notification server, command";
        ASSERT_FALSE(session.dir.empty());
        for (pid_t p : session.pids) EXPECT_TRUE(running(p)) << p;
        ASSERT_EQ(kill(session.pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(session.pid, &status, 0), session.pid);
        // SIGKILL ends the session script before it can choose a status. TERM and INT must give
        // 128 plus the signal: 143 and 130. In every case, all_ended then requires the children to
        // be gone.
        if (sig != SIGKILL) {
            EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        }
        EXPECT_TRUE(session.all_ended(std::chrono::seconds(10))) << "signal " << sig;
    }
}

TEST(Session, EndsEverythingWhenTheCommandEnds) {
    // Reading ProtocolVersion starts the activatable watcher, so its pid file exists. The output
    // is the session folder followed by the pids from the pids list and every *.pid file.
    const Outcome result = in_session("--x --watcher=activatable", R"(
        gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
            -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher ProtocolVersion >/dev/null
        echo "$TARVELO_TEST_SESSION_DIR"; cat "$TARVELO_TEST_SESSION_DIR"/pids "$TARVELO_TEST_SESSION_DIR"/*.pid)");
    ASSERT_EQ(result.status, 0) << result.output;
    std::istringstream in(result.output);
    std::string dir;
    std::getline(in, dir);
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    EXPECT_GE(pids.size(), 6u) << "X, bus, keyring, notification server, command, activated watcher";
    // Once the command has ended and the session has returned, its folder must be removed and none
    // of its processes left running.
    EXPECT_FALSE(fs::exists(dir));
    for (pid_t p : pids) EXPECT_FALSE(running(p)) << p;
}

}  // namespace
