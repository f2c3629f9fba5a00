// test-session: --keyring --no-watcher --no-notify
// The model's account jobs: the operation runs on the runtime and its outcome comes back to the view.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config.hpp"
#include "gui/model.hpp"
#include "support/http_server.hpp"
#include "support/qt_wait.hpp"

#include "../providers/service_support.hpp"

using namespace tarvelo;
using tarvelo::testing::HttpServer;
using tarvelo::testing::Reply;
using tarvelo::testing::wait_for;

TEST(AccountJobs, VerifyAndListComeBackToTheView) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    runtime::Runtime rt;
    model::Model model(rt.handle(), nullptr, std::make_shared<PollerControl>());
    HttpServer server;
    tarvelo::testing::DefaultClientAt at(server);
    server.on("GET", "/user", Reply::json(R"({"login":"octo"})"));
    std::error_code ec;
    std::filesystem::remove_all(config::config_path()->parent_path(), ec);

    QObject view;
    std::optional<std::string> verified, listed;
    model.verify_account(&view, "github", "tok", std::nullopt,
                         [&](Result<providers::Scopes> r) { verified = r ? (*r)[0].label : r.error(); });
    model.list_remote(&view, "github-x",
                      [&](Result<providers::RemoteItems> r) { listed = r ? "items" : r.error(); });
    ASSERT_TRUE(wait_for([&] { return verified && listed; }));
    EXPECT_EQ(*verified, "octo");
    EXPECT_EQ(*listed, "that account no longer exists");

    // A view that is gone by the time the outcome arrives gets nothing.
    bool called = false;
    {
        QObject gone;
        model.verify_account(&gone, "github", "tok", std::nullopt,
                             [&](Result<providers::Scopes>) { called = true; });
    }
    ASSERT_TRUE(server.wait_for_requests(2));
    rt.shutdown();
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}
