// The floor of bench/rest_memory_bench.sh: the least a Qt Widgets program does to sit in the tray, one
// status-notifier item with an icon, a tooltip and a menu, and no window.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    int qt_argc = 1;
    char fallback_name[] = "tray_only";
    char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2e, 0xa0, 0x43));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(3, 3, 16, 16);
    painter.end();

    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("A tray-only Qt program"));
    tray.setContextMenu(&menu);
    tray.show();
    return app.exec();
}
