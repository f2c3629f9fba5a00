// test-session: --keyring --no-watcher --no-notify
// The application model against the real configuration file and the session's keyring.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/config.hpp"
#include "core/secrets.hpp"
#include "gui/model.hpp"
#include "gui/model_support.hpp"
#include "support/qt_wait.hpp"

using namespace tarvelo;
using tarvelo::testing::wait_for;
namespace fs = std::filesystem;
using model_support::keyring;
using model_support::rt;
using tarvelo::testing::config_file;
using tarvelo::testing::config_file_text;
using tarvelo::testing::write_config_file;

namespace {

// Builds an account from the id alone; the name and kind are fixed, so the tests that use it
// differ only by id.
config::Account account(const std::string& id) {
    return config::Account{id, "me", "github", empty_extras()};
}

using ModelTest = model_support::ModelFileTest;

}  // namespace

// The text opens an array it never closes, so loading fails and the model falls back to the
// default configuration. A save is then refused rather than replacing a file the model could not
// read, and the refusal repeats the load error in its text.
TEST_F(ModelTest, AFileThatFailsToLoadRefusesEditsUntilReload) {
    write_config_file("interval_secs = [\n");
    auto model = make();
    ASSERT_FALSE(model->config().ok());
    EXPECT_EQ(model->config_snapshot(), config::default_config());
    const std::string load_error = model->config().error();

    // A fresh Config rather than the snapshot: the refusal comes from the failed load, whatever
    // the edit holds.
    config::Config edited;
    edited.interval_secs = 120;
    auto refused = model->save_config(edited);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "tarvelo can't read services.toml, so it won't overwrite it. Fix or remove the file, "
              "then reopen Settings. (" +
                  load_error + ")");
    // A refused save must not start the poller early.
    EXPECT_FALSE(woken());

    // With the file gone, loading succeeds again, so only a reload is needed to lift the refusal.
    fs::remove(config_file());
    QSignalSpy changed(model.get(), &model::Model::changed);
    // The reload emits changed exactly once, and the later count of 2 means the save emits once
    // more.
    model->reload();
    EXPECT_EQ(changed.count(), 1);
    ASSERT_TRUE(model->config().ok());

    edited.interval_secs = 5;  // raised by validation
    // The save goes through validation first: 5 is stored and reported as 15, both by the model
    // and by a fresh load of the file.
    ASSERT_TRUE(model->save_config(edited).ok());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(woken());
    // A settings save only wakes the poller; the refresh flag stays false.
    EXPECT_FALSE(control->refresh.load());
    EXPECT_EQ(model->config()->interval_secs, 15u);
    EXPECT_EQ(config::load()->interval_secs, 15u);
}

// The refusal text every case below expects when the file on disk differs from what the model last
// read.
const std::string changed_text =
    "services.toml changed since tarvelo read it, so it won't overwrite it. Reopen Settings to load it.";

// A hand edit after the model read the file: settings saves refuse until a reload, and the edit stays.
TEST_F(ModelTest, ASaveRefusesToOverwriteAFileChangedSinceTheModelReadIt) {
    // Each case sets what the model reads at start and how the file then differs from it: new
    // content, unparsable content, a file where there was none, or no file where there was one.
    const struct {
        const char* name;
        std::optional<std::string> before;  // none: no file when the model starts
        std::optional<std::string> edit;    // none: the file is removed
    } cases[] = {
        {"edited", "interval_secs = 60\n", "interval_secs = 300\n"},
        {"half written", "interval_secs = 60\n", "interval_se"},
        {"created", std::nullopt, "interval_secs = 300\n"},
        {"removed", "interval_secs = 60\n", std::nullopt},
    };
    // The folder is wiped on each pass so cases don't see each other's files, while control stays
    // the same object for the whole test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_file().parent_path());
        if (c.before) write_config_file(*c.before);
        auto model = make();
        (void)woken();  // the last case's save
        ASSERT_TRUE(model->config().ok());
        // The configuration the model read, and so the one it will compare the disk against.
        const config::Config loaded = model->config_snapshot();
        if (c.edit)
            write_config_file(*c.edit);
        else
            fs::remove(config_file());
        // The disk state after the edit, or none when the file was removed, so the refused save
        // can be shown to leave it byte for byte.
        const std::optional<std::string> on_disk =
            fs::exists(config_file()) ? std::optional<std::string>(config_file_text()) : std::nullopt;

        QSignalSpy changed(model.get(), &model::Model::changed);
        config::Config edited = loaded;
        edited.interval_secs = 120;
        // The save starts from the snapshot, not from the edited file, so the model must notice
        // the change on disk itself.
        auto refused = model->save_config(edited);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), changed_text);
        EXPECT_EQ(fs::exists(config_file()) ? std::optional<std::string>(config_file_text()) : std::nullopt,
                  on_disk);
        EXPECT_EQ(model->config_snapshot(), loaded);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_FALSE(woken());

        // Reopening Settings reads the file again; the next save starts from it.
        if (c.edit != "interval_se") {
            // Skipped for the half-written case: its text does not parse, so after a reload
            // config() would still fail and the save would be refused for that reason instead.
            model->reload();
            ASSERT_TRUE(model->config().ok());
            edited = model->config_snapshot();
            edited.interval_secs = 120;
            ASSERT_TRUE(model->save_config(edited).ok());
            EXPECT_EQ(config::load()->interval_secs, 120u);
        }
    }
}

// What the model wrote itself is what it compares with: saves in a row, and saves after the account
// operations (which read the file afresh and keep a hand edit made before them).
TEST_F(ModelTest, SavesFollowWhatTheModelItselfWrote) {
    // No file exists here, so the model starts from the defaults.
    auto model = make();
    config::Config edited = model->config_snapshot();
    // Three saves in a row all succeed, which means each compares with the model's own last write
    // and not with the first read.
    for (uint64_t interval : {30u, 45u, 90u}) {
        edited.interval_secs = interval;
        ASSERT_TRUE(model->save_config(edited).ok()) << interval;
    }

    // A hand edit before add_account: the account operation reads the file afresh, so 600 survives
    // and the later save is not refused.
    write_config_file("interval_secs = 600\n");
    ASSERT_TRUE(model->add_account(account("github-0000000e"), "tok-e").ok());
    EXPECT_EQ(model->config()->interval_secs, 600u);
    edited = model->config_snapshot();
    edited.notifications = false;
    ASSERT_TRUE(model->save_config(edited).ok());

    // Appending a newline changes the bytes but not the settings; remove_account reads the file
    // again, so the save that follows still goes ahead.
    write_config_file(config_file_text() + "\n");  // the same settings, other bytes
    ASSERT_TRUE(model->remove_account("github-0000000e").ok());
    edited = model->config_snapshot();
    edited.interval_secs = 75;
    ASSERT_TRUE(model->save_config(edited).ok());
    const auto saved = config::load();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->interval_secs, 75u);
    EXPECT_FALSE(saved->notifications);
    // The notifications setting from the earlier save survives the removal, and the account the
    // removal took out stays gone.
    EXPECT_TRUE(saved->accounts.empty());
}

// Refused saves change neither the model nor the file, and wake and notify nobody.
TEST_F(ModelTest, RefusedSettingsSavesLeaveEverythingAsItWas) {
    // services.toml links to a file whose name is too long for a temporary name beside it, so the file
    // reads but a save can't be written.
    const fs::path target = config_file().parent_path() / (std::string(240, 'x') + ".toml");
    // The real file lives under the long name; services.toml is only a symbolic link to it, so
    // reading works through the link.
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "interval_secs = 60\n";
    fs::create_symlink(target, config_file());
    auto model = make();
    ASSERT_TRUE(model->config().ok());
    const config::Config before = model->config_snapshot();
    // The bytes read through the link, to show later that neither refusal touched them.
    const std::string bytes = config_file_text();
    QSignalSpy changed(model.get(), &model::Model::changed);

    // A project whose name is only a space counts as unnamed, so validation refuses the save.
    config::Config unnamed = before;
    unnamed.projects.push_back({"project-00000002", " "});
    auto invalid = model->save_config(unnamed);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "every project needs a name");

    config::Config edited = before;
    edited.interval_secs = 120;
    // This save passes validation and fails only at the write; its error is the system's text for
    // ENAMETOOLONG.
    auto unwritable = model->save_config(edited);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), std::strerror(ENAMETOOLONG));

    // Both refusals left the snapshot, the file, the changed signal and the wake as they were.
    EXPECT_EQ(model->config_snapshot(), before);
    EXPECT_EQ(config_file_text(), bytes);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(woken());

    // The same bytes in a plain file: nothing changed in between, so the save goes ahead.
    fs::remove(config_file());
    // The comparison is by content: a plain file with the same bytes replacing the link does not
    // count as a change on disk.
    write_config_file(bytes);
    ASSERT_TRUE(model->save_config(edited).ok());
    EXPECT_EQ(config::load()->interval_secs, 120u);
}

// An addition refused before anything is stored: the keyring, the file and the model stay as they were.
TEST_F(ModelTest, AnAdditionRefusedByValidationOrTheFileLoadStoresNothing) {
    const struct {
        const char* name;
        const char* file;
        config::Account account;
        // The empty prefix of the file load case matches any error, so that case is checked in
        // full further down.
        const char* error;  // the start of the error text
    } cases[] = {
        {"validation", "interval_secs = 60\n",
         config::Account{"github-0000000f", " ", "github", empty_extras()}, "every account needs a name"},
        {"file load", "interval_secs = [\n", account("github-0000000f"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config_file().parent_path());
        write_config_file(c.file);
        auto model = make();
        const config::Config before = model->config_snapshot();
        // Counting keyring writes shows that both refusals happen before a token is stored.
        const int writes = keyring->writes;
        QSignalSpy changed(model.get(), &model::Model::changed);

        auto added = model->add_account(c.account, "tok-f");
        ASSERT_FALSE(added.ok());
        // rfind from position 0 only finds a match at the start, so a result of 0 means the error
        // begins with the expected text.
        EXPECT_EQ(added.error().rfind(c.error, 0), 0u) << added.error();
        if (std::string(c.name) == "file load") {
            // The model passes the load error on unchanged.
            EXPECT_EQ(added.error(), config::load().error());
        }
        EXPECT_EQ(keyring->writes, writes);
        // The real keyring holds no token for this id afterwards.
        EXPECT_FALSE(secrets::get_secret("github-0000000f")->has_value());
        EXPECT_EQ(config_file_text(), c.file);
        EXPECT_EQ(model->config_snapshot(), before);
        EXPECT_EQ(changed.count(), 0);
        EXPECT_FALSE(woken());
    }
}

// The token goes to the keyring before the account is written to the file, and is trimmed on the
// way.
TEST_F(ModelTest, AddingAnAccountStoresItsTrimmedTokenFirst) {
    auto model = make();
    const int writes = keyring->writes;
    // Blanks and the newline around the token are dropped: the keyring holds "tok-a".
    ASSERT_TRUE(model->add_account(account("github-0000000a"), "  tok-a \n").ok());
    EXPECT_EQ(keyring->writes, writes + 1);
    EXPECT_TRUE(woken());
    EXPECT_EQ(secrets::get_secret("github-0000000a")->value_or(""), "tok-a");
    // has_token answers without another keyring read, so adding the account also recorded its
    // token state.
    const int reads = keyring->reads;
    EXPECT_TRUE(model->has_token("github-0000000a"));
    EXPECT_EQ(keyring->reads, reads);
    ASSERT_EQ(config::load()->accounts.size(), 1u);

    // The same id again: neither the keyring nor the file is touched.
    auto twice = model->add_account(account("github-0000000a"), "other");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "that account already exists");
    EXPECT_EQ(keyring->writes, writes + 1);
    EXPECT_EQ(secrets::get_secret("github-0000000a")->value_or(""), "tok-a");
}

TEST_F(ModelTest, AFailedWriteTakesTheTokenOutAgain) {
    auto model = make();
    // The configuration folder is a regular file: loading gives the defaults, saving fails.
    fs::create_directories(config_file().parent_path().parent_path());
    // The parent folder exists, but the configuration folder's own path is made a regular file.
    std::ofstream(config_file().parent_path()) << "not a folder";
    const auto before = model->config_snapshot();

    // The token is written and then removed again once the file write fails, so no token is left
    // for an account that was never saved.
    auto added = model->add_account(account("github-0000000b"), "tok-b");
    ASSERT_FALSE(added.ok());
    EXPECT_FALSE(secrets::get_secret("github-0000000b")->has_value());
    EXPECT_EQ(model->config_snapshot(), before);
    EXPECT_FALSE(woken());
    fs::remove(config_file().parent_path());
}

// The test covers services bound to the removed account as well as services with no account.
TEST_F(ModelTest, RemovingAnAccountDropsItsItemsAndToken) {
    auto model = make();
    ASSERT_TRUE(model->add_account(account("github-0000000c"), "tok-c").ok());
    config::Config config = model->config_snapshot();
    config.projects.push_back({"project-00000001", "Web"});
    config::Service mine{"ci", "project-00000001", "github", "github-0000000c", empty_extras()};
    mine.extras["owner"] = "o";
    mine.extras["repo"] = "r";
    // A service with no account, which the removal must keep.
    config::Service site{"site", "project-00000001", "http", std::nullopt, empty_extras()};
    site.extras["url"] = "https://example.invalid/";
    config.services = {mine, site};
    ASSERT_TRUE(model->save_config(config).ok()) << model->save_config(config).error();
    (void)woken();

    // The removal rewrites the file and wakes the poller.
    ASSERT_TRUE(model->remove_account("github-0000000c").ok());
    EXPECT_TRUE(woken());
    const auto saved = config::load();
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved->accounts.empty());
    // Only the unbound service remains; the one tied to the account went with it.
    ASSERT_EQ(saved->services.size(), 1u);
    EXPECT_EQ(saved->services[0].name, "site");
    EXPECT_FALSE(secrets::get_secret("github-0000000c")->has_value());

    // An id that no account has still succeeds.
    EXPECT_TRUE(model->remove_account("github-ffffffff").ok());
}

// The first has_token call asks the keyring and the answer is kept; replacing a token updates that
// state and wakes the poller, but emits no changed signal and writes no file.
TEST_F(ModelTest, TokenStateIsAskedOnceAndReplacementOnlyWakes) {
    auto model = make();
    const int reads = keyring->reads;
    EXPECT_FALSE(model->has_token("github-0000000d"));
    EXPECT_FALSE(model->has_token("github-0000000d"));
    EXPECT_EQ(keyring->reads, reads + 1);

    QSignalSpy changed(model.get(), &model::Model::changed);
    // Blanks around the token are trimmed before it is stored.
    ASSERT_TRUE(model->save_token("github-0000000d", " new-token ").ok());
    // The stored state now reads true without the account being in any configuration.
    EXPECT_TRUE(model->has_token("github-0000000d"));
    EXPECT_EQ(secrets::get_secret("github-0000000d")->value_or(""), "new-token");
    EXPECT_TRUE(woken());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(fs::exists(config_file()));
    (void)secrets::delete_secret("github-0000000d");
}

// spawn runs a task off the interface thread and hands its Result to a callback on the
// application's thread, turning a thrown exception into an error Result.
TEST_F(ModelTest, SpawnHandsResultsBackOnTheInterfaceThread) {
    auto model = make();
    QObject view;
    std::optional<Result<int>> got;
    QThread* delivered_on = nullptr;
    model->spawn<int>(
        &view, [] { return Result<int>(42); },
        [&](Result<int> r) {
            // Records where the callback ran, so the thread can be checked after the wait.
            delivered_on = QThread::currentThread();
            got.emplace(std::move(r));
        });
    ASSERT_TRUE(wait_for([&] { return got.has_value(); }));
    EXPECT_EQ(**got, 42);
    EXPECT_EQ(delivered_on, QCoreApplication::instance()->thread());

    std::optional<Result<int>> failed;
    // A task that throws still reaches the callback, as a failed Result whose text starts with
    // "task " and carries the exception message.
    model->spawn<int>(
        &view, []() -> Result<int> { throw std::runtime_error("boom"); },
        [&](Result<int> r) { failed.emplace(std::move(r)); });
    ASSERT_TRUE(wait_for([&] { return failed.has_value(); }));
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().rfind("task ", 0), 0u);
    EXPECT_NE(failed->error().find(" panicked with message boom"), std::string::npos);

    std::optional<Result<std::string>> error;
    // An error the task returns itself reaches the callback with its text unchanged.
    model->spawn<std::string>(
        &view, [] { return Result<std::string>(fail("nope")); },
        [&](Result<std::string> r) { error.emplace(std::move(r)); });
    ASSERT_TRUE(wait_for([&] { return error.has_value(); }));
    EXPECT_EQ(error->error(), "nope");
}

// Destroying the view before the task finishes stops the callback from being called, while the
// task itself still runs to the end.
TEST_F(ModelTest, SpawnDropsTheResultWhenTheViewIsGone) {
    auto model = make();
    auto view = std::make_unique<QObject>();
    std::atomic<bool> release{false}, ran{false};
    bool delivered = false;
    model->spawn<int>(
        view.get(),
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran = true;
            return Result<int>(1);
        },
        [&](Result<int>) { delivered = true; });
    // The view goes first and the task is released afterwards, so its result arrives with no view
    // left.
    view.reset();
    release = true;
    // The task has run by now; only the delivery is in question.
    ASSERT_TRUE(wait_for([&] { return ran.load(); }));
    tarvelo::testing::keep_turning();
    EXPECT_FALSE(delivered);
}

// This program uses the program's default keyring timeout, while the keyring failure tests pass
// five seconds.
int main(int argc, char** argv) {
    return model_support::run_all(argc, argv, tarvelo::secrets::default_timeout);
}
