// test-session: --no-keyring --no-watcher --no-notify
// The model when the keyring fails: a session bus on which nothing provides the Secret Service, so
// every keyring call fails as it does when the keyring is stopped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/config.hpp"
#include "core/secrets.hpp"
#include "gui/model.hpp"
#include "gui/model_support.hpp"

using namespace tarvelo;
namespace fs = std::filesystem;
using model_support::keyring;
using model_support::rt;
using tarvelo::testing::config_file;
using tarvelo::testing::config_file_text;
using tarvelo::testing::write_config_file;

namespace {

const std::string unreachable =
    "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any "
    ".service files";

// Two accounts, an item of each, and one own check.
const char* two_accounts = R"([[account]]
id = "github-00000001"
name = "Work"
kind = "github"

[[account]]
id = "github-00000002"
name = "Home"
kind = "github"

[[project]]
id = "project-00000001"
name = "Web"

[[service]]
name = "work ci"
project = "project-00000001"
kind = "github"
account = "github-00000001"
owner = "o"
repo = "w"

[[service]]
name = "home ci"
project = "project-00000001"
kind = "github"
account = "github-00000002"
owner = "o"
repo = "h"

[[service]]
name = "site"
project = "project-00000001"
kind = "http"
url = "https://example.invalid/"
)";

using ModelKeyringTest = model_support::ModelFileTest;

}  // namespace

// The file was written without the account, so the model takes that configuration although the token
// could not be deleted; the next save from any screen must not bring the account back.
TEST_F(ModelKeyringTest, ARemovalWhoseTokenDeleteFailsStillTakesTheWrittenFile) {
    write_config_file(two_accounts);
    auto model = make();
    ASSERT_TRUE(model->config().ok()) << model->config().error();
    ASSERT_EQ(model->config()->accounts.size(), 2u);
    EXPECT_FALSE(model->has_token("github-00000001"));
    const int reads = keyring->reads;
    QSignalSpy changed(model.get(), &model::Model::changed);

    auto removed = model->remove_account("github-00000001");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), unreachable);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(woken());
    for (const config::Config& c : {model->config_snapshot(), config::load().value()}) {
        ASSERT_EQ(c.accounts.size(), 1u);
        EXPECT_EQ(c.accounts[0].id, "github-00000002");
        ASSERT_EQ(c.services.size(), 2u);
        EXPECT_EQ(c.services[0].name, "home ci");
        EXPECT_EQ(c.services[1].name, "site");
    }
    // The token state was forgotten: the next look asks the keyring again.
    EXPECT_FALSE(model->has_token("github-00000001"));
    EXPECT_EQ(keyring->reads, reads + 1);

    config::Config edited = model->config_snapshot();
    edited.interval_secs = 120;
    ASSERT_TRUE(model->save_config(edited).ok());
    const auto saved = config::load();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->interval_secs, 120u);
    ASSERT_EQ(saved->accounts.size(), 1u);
    EXPECT_EQ(saved->accounts[0].id, "github-00000002");
}

TEST_F(ModelKeyringTest, AnAdditionTheKeyringRefusesWritesNothing) {
    write_config_file("interval_secs = 60\n");
    auto model = make();
    const config::Config before = model->config_snapshot();
    QSignalSpy changed(model.get(), &model::Model::changed);
    const int writes = keyring->writes;

    auto added =
        model->add_account(config::Account{"github-00000003", "me", "github", empty_extras()}, "tok");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), unreachable);
    EXPECT_EQ(keyring->writes, writes + 1);
    EXPECT_EQ(config_file_text(), "interval_secs = 60\n");
    EXPECT_EQ(model->config_snapshot(), before);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(woken());
    EXPECT_FALSE(model->has_token("github-00000003"));
}

// A keyring error reads as "no token" and is remembered; a failed replacement leaves that state alone.
TEST_F(ModelKeyringTest, TokenChecksAndSavesThatMeetAKeyringError) {
    auto model = make();
    QSignalSpy changed(model.get(), &model::Model::changed);
    const int reads = keyring->reads;
    EXPECT_FALSE(model->has_token("github-00000004"));
    EXPECT_FALSE(model->has_token("github-00000004"));
    EXPECT_EQ(keyring->reads, reads + 1);

    auto saved = model->save_token("github-00000004", "new-token");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), unreachable);
    EXPECT_FALSE(model->has_token("github-00000004"));
    EXPECT_EQ(keyring->reads, reads + 1);
    EXPECT_FALSE(woken());
    EXPECT_EQ(changed.count(), 0);

    // An id never looked at before is asked once, after the failed save as before it.
    ASSERT_FALSE(model->save_token("github-00000005", "new-token").ok());
    EXPECT_FALSE(model->has_token("github-00000005"));
    EXPECT_EQ(keyring->reads, reads + 2);
    EXPECT_FALSE(fs::exists(config_file()));
}

int main(int argc, char** argv) {
    return model_support::run_all(argc, argv, std::chrono::seconds(5));
}
