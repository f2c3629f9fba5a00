/*
 * Holds the configuration read from services.toml together with the exact bytes it came from, so
 * that a save first checks the file still holds those bytes and refuses to overwrite an outside
 * edit. Account changes instead reread the file, edit that copy, write it and adopt it. Token
 * presence is cached per account, and statuses, the update check and a count of running installs
 * live here too. Each change emits changed, and writes wake the poller.
 */
#include "gui/model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QVariant>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/secrets.hpp"
#include "core/text.hpp"

namespace tarvelo::model {

namespace {
// This property is set on a view whose callbacks should no longer run; install_update checks it
// before calling done.
constexpr char kReleased[] = "tarvelo-released";
}

void mark_released(QObject* view) {
    if (view) view->setProperty(kReleased, true);
}

bool released(const QObject* view) {
    return view && view->property(kReleased).toBool();
}

namespace {

struct Current {
    bool regular = false;
    std::optional<std::string> bytes;  // none: no file
};

// What services.toml holds now, read once so that what is parsed and what is remembered are the same
// bytes. Like config::load, a name that can't be looked at counts as no file.
Result<Current> read_current(const std::filesystem::path& path) {
    struct stat st;
    // A name that stat can't look at is reported as a regular file with no bytes, the same as an
    // absent file.
    if (::stat(path.c_str(), &st) != 0) return Current{true, std::nullopt};
    // Any other kind of file gives regular false, and nothing is read.
    if (!S_ISREG(st.st_mode)) return Current{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string data;
    char buf[65536];
    // The file is read in 64 KiB chunks until end of file, and a read that a signal interrupted is
    // retried.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Current{true, std::move(data)};
}

}  // namespace

struct Model::Loaded {
    Result<config::Config> config;
    Seen seen;
};

Model::Loaded Model::load_config() {
    const auto path = config::config_path();
    // Without a path or a readable file, the failure becomes the model's config and no bytes are
    // remembered.
    if (!path) return {fail(path.error()), {}};
    auto current = read_current(*path);
    if (!current) return {fail(current.error()), {}};
    // A device or pipe is read the usual way and never compared.
    if (!current->regular) return {config::load(), {}};
    Seen seen{true, current->bytes};
    // An absent file yields the defaults but stays comparable with no bytes, so a save fails if
    // the file has appeared since.
    if (!current->bytes) return {config::default_config(), std::move(seen)};
    return {config::parse(*current->bytes, path->string()), std::move(seen)};
}

Result<void> Model::check_unchanged() const {
    // Nothing is compared when the last load or write left no comparable state, as for a device or
    // a pipe.
    if (!seen_.comparable) return {};
    const auto path = config::config_path();
    if (!path) return fail(path.error());
    auto current = read_current(*path);
    if (!current) return fail(current.error());
    if (current->regular && current->bytes == seen_.bytes) return {};
    return fail(
        "services.toml changed since tarvelo read it, so it won't overwrite it. Reopen Settings to load "
        "it.");
}

// Takes a configuration that was just written as `written`.
void Model::adopt(config::Config config, const std::string& written) {
    config_ = std::move(config);
    // Seen is cleared first, so if the path is not a regular file after the write, later saves
    // skip the comparison.
    seen_ = Seen{};
    if (const auto path = config::config_path()) {
        struct stat st;
        // The serialized text stands for the file's bytes, so the next check_unchanged compares
        // against exactly that text.
        if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) seen_ = Seen{true, written};
    }
}

Model::Model(runtime::Handle runtime, std::shared_ptr<channel::Sender> sender,
             std::shared_ptr<PollerControl> poller, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      relay_(std::make_shared<ui::Relay>(this)),
      statuses_(poller ? poller->copy_latest() : std::vector<StatusRow>{}),
      config_(config::default_config()),
      sender_(std::move(sender)),
      poller_(std::move(poller)) {
    Loaded loaded = load_config();
    config_ = std::move(loaded.config);
    seen_ = std::move(loaded.seen);
    // The updater's own state changes on its thread; the views read it on theirs.
    updater::on_install_change([relay = relay_, this] { relay->post([this] { emit changed(); }); });
}

void Model::install_update(QObject* view, std::function<Result<void>()> job,
                           std::function<void(Result<void>)> done) {
    // The install is counted and announced before the job starts, so views can show it at once.
    ++installs_;
    emit changed();
    QPointer<QObject> guard(view);
    // Reported to the model itself, so that the end is counted also when the view that started it is gone.
    spawn<void>(this, std::move(job), [this, guard, done = std::move(done)](Result<void> outcome) {
        --installs_;
        // done runs only while the starting view lives and hasn't been released; its exceptions
        // are dropped, so the count above and the signal below still happen.
        if (guard && !released(guard)) {
            try {
                done(std::move(outcome));
            } catch (const std::exception&) {
            }
        }
        emit changed();
    });
}

Model::~Model() {
    // The relay is closed before the members go, since the updater callback posts through it and
    // captures this.
    relay_->close();
}

config::Config Model::config_snapshot() const {
    return config_in_effect();
}

const config::Config& Model::config_in_effect() const {
    static const config::Config fallback = config::default_config();
    // After a failed read, callers get a default config that is built once and shared.
    return config_.ok() ? config_.value() : fallback;
}

Result<void> Model::save_config(config::Config config) {
    // A model holding a read error never writes, so a file it couldn't parse is not replaced.
    if (!config_.ok())
        return fail(
            "tarvelo can't read services.toml, so it won't overwrite it. Fix or remove the file, then "
            "reopen Settings. (" +
            config_.error() + ")");
    if (auto valid = config::validate(config); !valid) return valid;
    const auto text = config::serialize(config);
    if (!text) return fail(text.error());
    if (auto same = check_unchanged(); !same) return same;
    if (auto saved = config::save(config); !saved) return saved;
    adopt(std::move(config), *text);
    if (poller_) poller_->wake.notify();
    emit changed();
    return {};
}

Result<void> Model::add_account(config::Account account, const std::string& token) {
    // The account is added to a fresh read of the file rather than to config_, so what the file
    // holds now is what gets extended.
    Loaded fresh = load_config();
    if (!fresh.config) return fail(fresh.config.error());
    config::Config config = std::move(fresh.config.value());
    if (config::find_account(config, account.id)) return fail("that account already exists");
    const std::string id = account.id;
    config.accounts.push_back(std::move(account));
    if (auto valid = config::validate(config); !valid) return valid;
    const auto text = config::serialize(config);
    if (!text) return fail(text.error());
    // The token is stored, trimmed, only after the config has validated and serialized, so a
    // rejected account leaves no secret.
    if (auto stored = secrets::set_secret(id, std::string(text::trim(token))); !stored) return stored;
    if (auto saved = config::save(config); !saved) {
        // The file doesn't name the account, so its token mustn't stay behind.
        (void)secrets::delete_secret(id);
        return saved;
    }
    token_present_[id] = true;
    adopt(std::move(config), *text);
    if (poller_) poller_->wake.notify();
    emit changed();
    return {};
}

Result<void> Model::remove_account(const std::string& id) {
    Loaded fresh = load_config();
    if (!fresh.config) return fail(fresh.config.error());
    config::Config config = std::move(fresh.config.value());
    std::erase_if(config.accounts, [&](const config::Account& a) { return a.id == id; });
    std::erase_if(config.services, [&](const config::Service& s) { return s.account && *s.account == id; });
    const auto text = config::serialize(config);
    if (!text) return fail(text.error());
    if (auto saved = config::save(config); !saved) return saved;
    // The file no longer names the account: the model follows it even when the token stays behind, or
    // the next save from any screen would write the account back.
    Result<void> deleted = secrets::delete_secret(id);
    token_present_.erase(id);
    adopt(std::move(config), *text);
    if (poller_) poller_->wake.notify();
    emit changed();
    // The file change stands either way, and a failure to delete the token is still returned to
    // the caller.
    return deleted;
}

void Model::reload() {
    Loaded loaded = load_config();
    config_ = std::move(loaded.config);
    seen_ = std::move(loaded.seen);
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
    // A failed lookup counts as no token, and that answer is cached like any other until a save or
    // a removal replaces it.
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

void AppModel::set(Model* model) {
    app_model = model;
}

Model& AppModel::get() {
    // Using the model before set() prints why to stderr and aborts rather than dereferencing null.
    if (!app_model) {
        std::fputs("tarvelo: the application model was used before it was created\n", stderr);
        std::abort();
    }
    return *app_model;
}

}  // namespace tarvelo::model
