#include "gui/model.hpp"

#include <QMetaObject>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/secrets.hpp"
#include "core/text.hpp"

namespace tarvelo::model {

class Relay {
public:
    explicit Relay(QObject* target) : target_(target) {}

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (!target_) return;
        QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
    }

    void close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

void post(const std::shared_ptr<Relay>& relay, std::function<void()> fn) { relay->post(std::move(fn)); }

Model::Model(runtime::Handle runtime, std::shared_ptr<channel::Sender> sender, std::shared_ptr<PollerControl> poller,
             QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      relay_(std::make_shared<Relay>(this)),
      statuses_(poller ? poller->copy_latest() : std::vector<StatusRow>{}),
      config_(config::load()),
      sender_(std::move(sender)),
      poller_(std::move(poller)) {}

Model::~Model() { relay_->close(); }

config::Config Model::config_snapshot() const { return config_.ok() ? config_.value() : config::default_config(); }

Result<void> Model::save_config(config::Config config) {
    if (!config_.ok())
        return fail("tarvelo can't read services.toml, so it won't overwrite it. Fix or remove the file, then "
                    "reopen Settings. (" +
                    config_.error() + ")");
    if (auto valid = config::validate(config); !valid) return valid;
    if (auto saved = config::save(config); !saved) return saved;
    config_ = std::move(config);
    if (poller_) poller_->wake.notify();
    emit changed();
    return {};
}

Result<void> Model::add_account(config::Account account, const std::string& token) {
    auto fresh = config::load();
    if (!fresh) return fail(fresh.error());
    config::Config config = std::move(fresh.value());
    for (const auto& existing : config.accounts)
        if (existing.id == account.id) return fail("that account already exists");
    const std::string id = account.id;
    config.accounts.push_back(std::move(account));
    if (auto valid = config::validate(config); !valid) return valid;
    if (auto stored = secrets::set_secret(id, std::string(text::trim(token))); !stored) return stored;
    if (auto saved = config::save(config); !saved) {
        // The file doesn't name the account, so its token mustn't stay behind.
        (void)secrets::delete_secret(id);
        return saved;
    }
    token_present_[id] = true;
    config_ = std::move(config);
    if (poller_) poller_->wake.notify();
    emit changed();
    return {};
}

Result<void> Model::remove_account(const std::string& id) {
    auto fresh = config::load();
    if (!fresh) return fail(fresh.error());
    config::Config config = std::move(fresh.value());
    std::erase_if(config.accounts, [&](const config::Account& a) { return a.id == id; });
    std::erase_if(config.services, [&](const config::Service& s) { return s.account && *s.account == id; });
    if (auto saved = config::save(config); !saved) return saved;
    if (auto deleted = secrets::delete_secret(id); !deleted) return deleted;
    token_present_.erase(id);
    config_ = std::move(config);
    if (poller_) poller_->wake.notify();
    emit changed();
    return {};
}

void Model::reload() {
    config_ = config::load();
    emit changed();
}

void Model::store_statuses(std::vector<StatusRow> rows) {
    statuses_ = std::move(rows);
    emit changed();
}

void Model::store_update(updater::UpdateCheck check) {
    update_check_ = std::move(check);
    emit changed();
}

bool Model::has_token(const std::string& id) {
    if (auto known = token_present_.find(id); known != token_present_.end()) return known->second;
    auto secret = secrets::get_secret(id);
    const bool present = secret.ok() && secret->has_value();
    token_present_[id] = present;
    return present;
}

Result<void> Model::save_token(const std::string& id, const std::string& token) {
    if (auto stored = secrets::set_secret(id, std::string(text::trim(token))); !stored) return stored;
    token_present_[id] = true;
    if (poller_) poller_->wake.notify();
    return {};
}

namespace {
Model* app_model = nullptr;
}

void AppModel::set(Model* model) { app_model = model; }

Model& AppModel::get() {
    if (!app_model) {
        std::fputs("tarvelo: the application model was used before it was created\n", stderr);
        std::abort();
    }
    return *app_model;
}

}  // namespace tarvelo::model
