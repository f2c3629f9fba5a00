#include "support/qt/orca.hpp"

#include <sys/stat.h>

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string_view>

#include "support/qt_wait.hpp"

namespace tarvelo::testing::orca {

namespace {

const char* log_path() {
    const char* path = std::getenv("TARVELO_TEST_ORCA_LOG");
    return path && *path ? path : nullptr;
}

size_t log_size() {
    struct stat st {};
    const char* path = log_path();
    return path && ::stat(path, &st) == 0 ? size_t(st.st_size) : 0;
}

// Orca's line for what it sends to speech: `SPEECH OUTPUT: 'text'`, then at times the voice's name and
// its settings (a Python dict, or a list of them, as for a text it spells out: "14 black circle
// characters"). Read by hand: GCC 12 warns of std::regex's insides when sanitizing.
bool utterance(const std::string& line, std::string& text) {
    static const std::string kStart = "SPEECH OUTPUT: '";
    const size_t start = line.find(kStart);
    if (start == std::string::npos) return false;
    std::string_view rest(line);
    rest.remove_prefix(start + kStart.size());
    auto trim = [&] {
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    };
    trim();
    // The settings: from the last "{" to the closing "}" at the end, or a list of them in "[" and "]".
    if (!rest.empty() && (rest.back() == '}' || rest.back() == ']')) {
        const size_t open = rest.rfind(rest.back() == '}' ? '{' : '[');
        if (open != std::string_view::npos) rest = rest.substr(0, open);
        trim();
    }
    // The voice: " voice=<name>" at the end.
    const size_t voice = rest.rfind(" voice=");
    if (voice != std::string_view::npos && rest.find(' ', voice + 1) == std::string_view::npos) {
        rest = rest.substr(0, voice);
        trim();
    }
    if (rest.empty() || rest.back() != '\'') return false;
    rest.remove_suffix(1);
    text.assign(rest);
    return true;
}

}  // namespace

bool present() {
    return log_path() != nullptr;
}

size_t mark() {
    return log_size();
}

namespace {

// The program's key events as they reach its windows: each one that comes from the X server, which Qt's
// accessibility bridge holds while the screen reader looks at it, waits until the bridge hands it on to the
// same window. One whose window is gone by then (a dialog that the key closed, deleted before the reader
// answered for the key's release) is never handed on: the bridge drops it, and so does the count.
struct Held {
    unsigned long long number;
    QPointer<QObject> window;
};
struct KeyCount {
    unsigned long long came = 0;
    std::deque<Held> held;  // oldest first
};
KeyCount& key_count() {
    static KeyCount count;
    return count;
}
bool count_key(void** data) {
    auto* receiver = static_cast<QObject*>(data[0]);
    auto* event = static_cast<QEvent*>(data[1]);
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
        receiver->isWindowType()) {
        KeyCount& count = key_count();
        if (event->spontaneous()) {
            count.held.push_back(Held{++count.came, receiver});
        } else {
            // The bridge hands a window's keys on in the order they came.
            const auto it = std::find_if(count.held.begin(), count.held.end(),
                                         [receiver](const Held& h) { return h.window == receiver; });
            if (it != count.held.end()) count.held.erase(it);
        }
    }
    return false;
}

// Whether every key that came after the `before`-th is handed on or went with its window. Keys of earlier
// presses that were never handed on (a key the reader kept for itself) hold up no later press.
bool handed_since(unsigned long long before) {
    std::deque<Held>& held = key_count().held;
    std::erase_if(held, [](const Held& h) { return h.window.isNull(); });
    return std::none_of(held.begin(), held.end(), [before](const Held& h) { return h.number > before; });
}

// Every event the X server sent the program before now is in Qt's hands once a request of the program's
// own connection has been answered.
void x_round_trip() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

bool press(const std::string& keys) {
    static const bool counting = QInternal::registerCallback(QInternal::EventNotifyCallback, count_key);
    (void)counting;
    const unsigned long long before = key_count().came;
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QString::fromStdString(keys)});
    if (!xdotool.waitForStarted(30000)) return false;
    // Turning the event loop: the program answers Orca while the key goes through.
    if (!wait_for([&] { return xdotool.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        return false;
    if (xdotool.exitStatus() != QProcess::NormalExit || xdotool.exitCode() != 0) return false;
    // The keys are pressed once the program's widgets have them: Qt's bridge asks the screen reader about
    // each key first, which takes long on a busy machine, and only then hands it on.
    if (!present()) return true;
    x_round_trip();
    wait_for([&] { return key_count().came > before && handed_since(before); }, std::chrono::seconds(30));
    return true;
}

std::vector<std::string> spoken_since(size_t mark) {
    std::vector<std::string> out;
    const char* path = log_path();
    if (!path) return out;
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(mark));
    std::string line, text;
    while (std::getline(in, line)) {
        // A line Orca is still writing is left for the next look.
        if (in.eof()) break;
        // Key echo ("tab ", "return ", a typed letter) ends with a space.
        if (utterance(line, text) && !(text.empty() || text.back() == ' ')) out.push_back(text);
    }
    return out;
}

namespace {

// Whether one line logged after `mark` holds both texts.
bool log_holds_line(size_t mark, const std::string& a, const std::string& b) {
    const char* path = log_path();
    if (!path) return false;
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(mark));
    std::string line;
    while (std::getline(in, line))
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

}  // namespace

bool logged_since(size_t mark, const std::string& text) {
    return log_holds_line(mark, text, "");
}

namespace {

// The log quiet a while: what is left when Orca skipped the mark below.
void wait_until_quiet(std::chrono::milliseconds limit) {
    constexpr auto kQuiet = std::chrono::milliseconds(1500);
    size_t last = log_size();
    auto since = std::chrono::steady_clock::now();
    wait_for(
        [&] {
            const size_t now = log_size();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= kQuiet;
        },
        limit);
}

// A widget of the program's that is never shown: a change of its name is an event Orca queues behind
// every event the program sent before it, and presents nothing of, since it is not Orca's focus.
QWidget* mark_widget() {
    static QPointer<QWidget> widget;
    if (!widget) widget = new QWidget;
    return widget;
}

}  // namespace

void wait_until_done(std::chrono::milliseconds limit) {
    if (!present()) return;
    // What the program still has to do (a render it asked for) sends its events first.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    // Orca takes the events from its queue in the order they came, and logs each as it takes it: once it
    // has taken the mark, it has spoken for everything before it, however long the bus held them. No
    // quiet window to guess, which a stalled bus outlasts on a busy machine.
    static unsigned count = 0;
    const std::string name = "orca-mark-" + std::to_string(++count);
    const size_t from = mark();
    mark_widget()->setAccessibleName(QString::fromStdString(name));
    const std::string taken = "EVENT MANAGER: Dequeued object:property-change:accessible-name";
    if (wait_for([&] { return log_holds_line(from, taken, name + "]"); }, limit)) return;
    wait_until_quiet(limit);
}

std::vector<std::string> heard_after(size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    wait_for([&] { return count_holding(spoken_since(mark), text) > 0; }, limit);
    wait_until_done();
    return spoken_since(mark);
}

size_t count_holding(const std::vector<std::string>& said, const std::string& text) {
    size_t n = 0;
    for (const std::string& s : said)
        if (s.find(text) != std::string::npos) ++n;
    return n;
}

std::string lines(const std::vector<std::string>& said) {
    std::string out;
    for (const std::string& s : said) out += "  \"" + s + "\"\n";
    return out.empty() ? "  (nothing)\n" : out;
}

}  // namespace tarvelo::testing::orca
