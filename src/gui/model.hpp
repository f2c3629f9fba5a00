// The observable state of the interface and every write the interface makes to the configuration and
// the keyring. Lives on the interface thread; views listen to `changed`.
#pragma once

#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/channel.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/status.hpp"
#include "engine/updater.hpp"
#include "gui/relay.hpp"
#include "providers/verify.hpp"

namespace tarvelo::model {

// Marks a view that its window let go of (it left the settings history, or the window closed): outcomes
// of jobs for it are dropped from then on, also while its deletion is still pending.
void mark_released(QObject* view);
bool released(const QObject* view);

class Model : public QObject {
    Q_OBJECT

public:
    Model(runtime::Handle runtime, std::shared_ptr<channel::Sender> sender,
          std::shared_ptr<PollerControl> poller, QObject* parent = nullptr);
    ~Model() override;

    runtime::Handle& runtime() { return runtime_; }
    const std::vector<StatusRow>& statuses() const { return statuses_; }
    // The last load or save: the configuration, or the load's error text.
    const Result<config::Config>& config() const { return config_; }
    const std::shared_ptr<channel::Sender>& sender() const { return sender_; }
    const std::shared_ptr<PollerControl>& poller() const { return poller_; }

    // A copy of the configuration, or the default one when the last load failed.
    config::Config config_snapshot() const;
    // The same without the copy, for a render that only reads it: good until the next load or save.
    const config::Config& config_in_effect() const;

    // Refuses to write over a services.toml that changed since the model last read or wrote it.
    Result<void> save_config(config::Config config);
    Result<void> add_account(config::Account account, const std::string& token);
    // When the file was written but the keyring delete failed, the model still takes the new
    // configuration and the keyring's text is returned.
    Result<void> remove_account(const std::string& id);
    void reload();
    void store_statuses(std::vector<StatusRow> rows);
    // The last successful update check; empty until the first one.
    const std::optional<updater::UpdateCheck>& update_check() const { return update_check_; }
    void store_update(updater::UpdateCheck check);

    // Whether a token is stored for the account; asks the keyring once per account.
    bool has_token(const std::string& id);
    // Replaces a token in the keyring only; the caller re-renders its own view.
    Result<void> save_token(const std::string& id, const std::string& token);

    // Runs job (returning Result<T>) on the runtime's workers and hands its outcome to done on the
    // interface thread, unless `view` has gone or was released by then. A job that throws gives
    // "task {} panicked...".
    template <class T>
    void spawn(QObject* view, std::function<Result<T>()> job, std::function<void(Result<T>)> done);

    // The account operations as jobs: checking a newly typed token (its scopes), and listing what an
    // account offers for picking. `done` runs on the interface thread while `view` lives.
    void verify_account(QObject* view, std::string kind, std::string token, std::optional<Extras> fields,
                        std::function<void(Result<providers::Scopes>)> done) {
        spawn<providers::Scopes>(
            view,
            [kind = std::move(kind), token = std::move(token), fields = std::move(fields)] {
                return providers::verify_account(kind, token, fields);
            },
            std::move(done));
    }
    void list_remote(QObject* view, std::string account_id,
                     std::function<void(Result<providers::RemoteItems>)> done) {
        spawn<providers::RemoteItems>(
            view, [id = std::move(account_id)] { return providers::list_remote(id); }, std::move(done));
    }

    // Runs an update install as `spawn` does. Views come and go while it runs (the popover closed and
    // opened again): `installing` tells every one of them, and each change of it notifies them.
    void install_update(QObject* view, std::function<Result<void>()> job,
                        std::function<void(Result<void>)> done);
    // An install runs: one started here whose job hasn't reported back, or one the updater runs.
    bool installing() const { return installs_ > 0 || updater::installing(); }

signals:
    void changed();

private:
    // services.toml as the model last read or wrote it, to notice an edit made in the meantime.
    struct Seen {
        bool comparable = false;           // false for a device or pipe, which has no content to compare
        std::optional<std::string> bytes;  // none: there was no file
    };
    struct Loaded;
    static Loaded load_config();
    Result<void> check_unchanged() const;
    void adopt(config::Config config, const std::string& written);

    runtime::Handle runtime_;
    std::shared_ptr<ui::Relay> relay_;  // closed by the destructor: late outcomes are dropped
    std::vector<StatusRow> statuses_;
    std::optional<updater::UpdateCheck> update_check_;
    Result<config::Config> config_;
    Seen seen_;
    std::map<std::string, bool> token_present_;
    std::shared_ptr<channel::Sender> sender_;
    std::shared_ptr<PollerControl> poller_;
    size_t installs_ = 0;
};

// The application-wide holder of the one Model, set by the launch step before any view exists.
class AppModel {
public:
    static void set(Model* model);
    // Stops the program when called before set(): that is a programming error.
    static Model& get();
};

template <class T>
void Model::spawn(QObject* view, std::function<Result<T>()> job, std::function<void(Result<T>)> done) {
    QPointer<QObject> guard(view);
    auto handle = runtime_.spawn(std::move(job));
    // The outcome arrives on a worker thread; only the interface thread looks at the guard.
    handle.on_done([relay = relay_, guard, done = std::move(done)](Result<Result<T>> outcome) mutable {
        auto shared = std::make_shared<Result<Result<T>>>(std::move(outcome));
        relay->post([guard, done = std::move(done), shared]() {
            if (!guard || released(guard)) return;
            Result<T> result = shared->ok() ? std::move(shared->value()) : Result<T>(fail(shared->error()));
            try {
                done(std::move(result));
            } catch (const std::exception&) {
                // A view's handler must not take the event loop down.
            }
        });
    });
}

}  // namespace tarvelo::model
