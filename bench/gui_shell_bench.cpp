// tarvelo against a bare Qt Widgets program that shows one window: resident memory, CPU while idle
// between rounds, and the time from start to the tray item's registration (against the bare program's
// time to show its window). tarvelo watches 100 TCP checks against a loopback listener.
//
// Run by hand: build/bench/gui_shell_bench [idle seconds, default 60]. It runs itself again inside a
// network namespace of its own (only loopback, so the update check tarvelo makes after 5 s goes nowhere)
// and inside the test session (private bus with the watcher stand-in, Xvfb).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

long rss_kib(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// utime + stime in clock ticks.
long cpu_ticks(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

bool registered(const std::string& service) {
    const char* path = std::getenv("TARVELO_TEST_WATCHER_LOG");
    if (!path) return false;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"registered\"") != std::string::npos && line.find("\"" + service + "\"") != std::string::npos)
            return true;
    return false;
}

// The bare program: one window, reports its first paint.
class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        if (!painted) std::printf("shown\n"), std::fflush(stdout);
        painted = true;
    }
    bool painted = false;
};

int bare(int argc, char** argv) {
    QApplication app(argc, argv);
    Window w;
    w.resize(400, 554);
    w.show();
    return app.exec();
}

int inside(const QString& self, int idle_secs) {
    // A loopback listener that accepts and closes every connection.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1024) != 0) return 1;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::thread([listener] {
        for (;;) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) close(c);
        }
    }).detach();

    const std::filesystem::path conf = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dev.tarvelo.tarvelo";
    std::filesystem::create_directories(conf);
    {
        std::ofstream out(conf / "services.toml");
        out << "interval_secs = 3600\nnotifications = false\n\n[[project]]\nid = \"project-0000be4c\"\nname = "
               "\"Bench\"\n";
        for (int i = 0; i < 100; ++i)
            out << "\n[[service]]\nname = \"port " << i << "\"\nproject = \"project-0000be4c\"\nkind = \"tcp\"\n"
                << "host = \"127.0.0.1\"\nport = \"" << port << "\"\n";
    }

    QProcess bare_program;
    QElapsedTimer clock;
    clock.start();
    bare_program.start(self, {"--bare"});
    if (!bare_program.waitForReadyRead(10000)) return 1;
    const double bare_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long bare_rss = rss_kib(bare_program.processId());
    bare_program.kill();
    bare_program.waitForFinished();

    const QString tarvelo = QFileInfo(self).absolutePath() + "/../tarvelo";
    QProcess app;
    clock.restart();
    app.start(tarvelo, {});
    if (!app.waitForStarted()) return 1;
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(app.processId()) + "-1";
    while (!registered(service) && clock.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double register_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the first round is done by then
    const long app_rss = rss_kib(app.processId());
    const long before = cpu_ticks(app.processId());
    std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
    const long used = cpu_ticks(app.processId()) - before;
    app.kill();
    app.waitForFinished();

    const double cpu_percent = 100.0 * static_cast<double>(used) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * idle_secs);
    std::printf("resident memory: tarvelo %ld KiB, bare program %ld KiB, ratio %.2f (goal <= 1.5)\n", app_rss,
                bare_rss, static_cast<double>(app_rss) / static_cast<double>(bare_rss));
    std::printf("idle CPU over %d s: %.3f%% of one core (goal < 0.2%%)\n", idle_secs, cpu_percent);
    std::printf("start to tray registration %.1f ms, bare window shown %.1f ms, ratio %.2f (goal <= 2)\n",
                register_ms, bare_ms, register_ms / bare_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--bare") return bare(argc, argv);
    const QString self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath();
    if (mode == "--inside") return inside(self, argc > 2 ? std::atoi(argv[2]) : 60);
    const std::string idle = argc > 1 ? argv[1] : "60";
    const std::string command = "unshare --net sh -c 'ip link set lo up && exec \"$0\" --x --watcher --no-keyring "
                                "--no-notify -- \"$1\" --inside \"$2\"' " TARVELO_SESSION " '" +
                                self.toStdString() + "' " + idle;
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
