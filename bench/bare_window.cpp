// The baseline of bench/shell_bench.sh: the least a Qt Widgets program does to show one window. It writes
// "shown" on standard output once the window's first frame is painted, so the runner can time it.
#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QTimer>
#include <cstdio>

namespace {

class Window : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (reported) return;
        reported = true;
        // After the paint returns the frame is flushed to the window; report once that has happened.
        QTimer::singleShot(0, this, [] {
            std::fputs("shown\n", stdout);
            std::fflush(stdout);
        });
    }

private:
    bool reported = false;
};

}  // namespace

int main(int argc, char** argv) {
    int qt_argc = 1;
    char fallback_name[] = "bare_window";
    char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
    QApplication app(qt_argc, qt_argv);
    Window window(QStringLiteral("A bare Qt Widgets window"));
    window.resize(320, 120);
    window.show();
    return app.exec();
}
