// test-session: --watcher --no-keyring --no-notify
// The real program: it ignores its arguments, registers its tray item, and "Quit tarvelo" ends it with
// status 0.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/session_log.hpp"

using nlohmann::json;

namespace {

// Read through the session's log reader, which leaves a line the watcher is still writing for the next
// look: a long record read half-written would not parse.
bool registered(const std::string& service) {
    for (const json& record : tarvelo::testing::session_log("TARVELO_TEST_WATCHER_LOG"))
        if (record.value("event", "") == "registered" && record.value("service", "") == service &&
            record.contains("properties"))
            return true;
    return false;
}

}  // namespace

TEST(Program, RegistersItsItemAndQuitsWithStatusZero) {
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + "/tarvelo";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    QProcess tarvelo;
    tarvelo.start(program, {"--help", "-platform", "nonsense", "settings"});
    ASSERT_TRUE(tarvelo.waitForStarted());
    const std::string service = "org.kde.StatusNotifierItem-" + std::to_string(tarvelo.processId()) + "-1";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!registered(service) && std::chrono::steady_clock::now() < deadline &&
           tarvelo.state() == QProcess::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(registered(service)) << tarvelo.readAllStandardError().toStdString();

    QDBusMessage click = QDBusMessage::createMethodCall(QString::fromStdString(service), "/MenuBar",
                                                        "com.canonical.dbusmenu", "Event");
    click.setArguments({3, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(click, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

    ASSERT_TRUE(tarvelo.waitForFinished(10000));
    EXPECT_EQ(tarvelo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tarvelo.exitCode(), 0);
    EXPECT_EQ(tarvelo.readAllStandardError().toStdString(), "");
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
