#include "core/secrets.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/text.hpp"

namespace tarvelo::secrets {

namespace {

// Entries are identified by these two attributes alone, whatever wrote them.
const SecretSchema* token_schema() {
    static const SecretSchema schema = {
        TARVELO_APP_ID ".Token",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

Error no_access(const std::string& why) {
    return fail("Couldn't access platform secure storage: " + why);
}
Error service_failure(const std::string& why) {
    return fail("Platform secure storage failure: " + why);
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Where an asynchronous call leaves its result. Abandoned (and leaked) when the call runs out of time,
// because its callback may still hold it.
struct Pending {
    GAsyncResult* result = nullptr;
    ~Pending() {
        if (result) g_object_unref(result);
    }
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// One keyring operation, blocking its thread: libsecret's calls run on a private main context that is
// iterated until each call is done or the operation's time is up, as libsecret's own *_sync functions do.
// Those cannot be bounded: a pending unlock prompt keeps them waiting whatever their cancellable says.
// When the time is up the call is cancelled and left behind on the context.
class Operation {
public:
    explicit Operation(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(limit.count(), 1)));
        g_source_set_callback(timer_, &Operation::on_timer, this, nullptr);
        g_source_attach(timer_, context_);
    }
    ~Operation() {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        // gio hands what a D-Bus proxy subscribed back to the context it subscribed on, to be freed there:
        // run all that is queued before the context goes, or it is never freed. The last result goes
        // first, as it may hold a proxy's last reference.
        finished_.reset();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    // A fresh slot for the next call's result.
    Pending* start() { return new Pending; }

    // The call's result, or null when the time ran out.
    GAsyncResult* wait(Pending* pending) {
        while (!pending->result && !expired_) g_main_context_iteration(context_, TRUE);
        if (!pending->result) {
            g_cancellable_cancel(cancellable_);
            return nullptr;
        }
        finished_.reset(pending);
        return pending->result;
    }

private:
    static gboolean on_timer(gpointer self) {
        static_cast<Operation*>(self)->expired_ = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    bool expired_ = false;
    std::unique_ptr<Pending> finished_;
};

Error timed_out() {
    return no_access("the keyring did not answer in time");
}

// A GError as its description. Reaching no bus or no service, a locked collection and a refused prompt
// mean the storage was not accessible; anything else is a failure of the service.
Error describe(GError* raw) {
    ErrorPtr error(raw);
    if (!error) return service_failure("unknown error");
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return timed_out();
    if (g_dbus_error_is_remote_error(error.get())) g_dbus_error_strip_remote_error(error.get());
    const std::string message = error->message ? error->message : "unknown error";
    const bool inaccessible =
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
        g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
        g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    return inaccessible ? no_access(message) : service_failure(message);
}

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
        g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
        g_hash_table_insert(table, g_strdup("account"), g_strdup(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
    unsigned size() const { return g_list_length(list); }
    SecretItem* first() const { return SECRET_ITEM(list->data); }
};

struct ServiceRef {
    SecretService* service = nullptr;
    ~ServiceRef() {
        if (service) g_object_unref(service);
    }
};

// Connects to the Secret Service; the bus and the service connection are shared process-wide.
Result<void> connect(Operation& op, ServiceRef& out) {
    Pending* pending = op.start();
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, op.cancellable(), on_done, pending);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    out.service = secret_service_get_finish(result, &error);
    if (out.service) return {};
    // Whatever stops us here, there is no keyring to talk to.
    ErrorPtr owned(error);
    if (!owned) return no_access("no Secret Service");
    if (g_error_matches(owned.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return timed_out();
    if (g_dbus_error_is_remote_error(owned.get())) g_dbus_error_strip_remote_error(owned.get());
    return no_access(owned->message ? owned->message : "no Secret Service");
}

// Every item that matches the entry, locked or not.
Result<void> search(Operation& op, SecretService* service, const std::string& svc, const std::string& account,
                    Items& out) {
    Attributes attributes(svc, account);
    Pending* pending = op.start();
    secret_service_search(service, token_schema(), attributes.table, SECRET_SEARCH_ALL, op.cancellable(),
                          on_done, pending);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    out.list = secret_service_search_finish(service, result, &error);
    if (error) return describe(error);
    return {};
}

Error ambiguous(const Items& items) {
    std::string paths;
    for (GList* l = items.list; l; l = l->next) {
        if (!paths.empty()) paths += ", ";
        paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    return fail(fmt::format("Entry is matched by {} credentials: {}", items.size(), paths));
}

// Unlocks the item when needed; the service may ask the user through a prompt. The prompt is not
// cancelled when we stop waiting: it stays up for the user (a later read then finds the item unlocked),
// and gnome-keyring aborts when a prompt is dismissed before its prompter answered.
Result<void> unlock(Operation& op, SecretService* service, SecretItem* item) {
    if (!secret_item_get_locked(item)) return {};
    GList* objects = g_list_prepend(nullptr, item);
    Pending* pending = op.start();
    secret_service_unlock(service, objects, nullptr, on_done, pending);
    g_list_free(objects);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    GList* unlocked = nullptr;
    secret_service_unlock_finish(service, result, &unlocked, &error);
    const bool done = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error) return describe(error);
    if (!done) return no_access("the collection is locked");
    return {};
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(std::chrono::milliseconds timeout) : timeout(timeout) {}

Result<std::optional<std::string>> SecretServiceKeyring::read(const std::string& service,
                                                              const std::string& account) {
    Operation op(timeout);
    ServiceRef ref;
    if (auto r = connect(op, ref); !r) return fail(r.error());
    Items items;
    if (auto r = search(op, ref.service, service, account, items); !r) return fail(r.error());
    if (items.size() == 0) return std::optional<std::string>();
    if (items.size() > 1) return ambiguous(items);

    SecretItem* item = items.first();
    if (auto r = unlock(op, ref.service, item); !r) return fail(r.error());
    Pending* pending = op.start();
    secret_item_load_secret(item, op.cancellable(), on_done, pending);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    if (!secret_item_load_secret_finish(item, result, &error)) return describe(error);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return no_access("the collection is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    if (!text::is_utf8(secret)) return fail("Data is not UTF-8 encoded");
    return std::optional<std::string>(std::move(secret));
}

Result<void> SecretServiceKeyring::write(const std::string& service, const std::string& account,
                                         const std::string& secret) {
    Operation op(timeout);
    ServiceRef ref;
    if (auto r = connect(op, ref); !r) return r;
    Attributes attributes(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = fmt::format("{} token {}", service, account);
    // Not cancellable: storing into a locked collection goes through an unlock prompt (see unlock()).
    Pending* pending = op.start();
    secret_service_store(ref.service, token_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                         label.c_str(), value, nullptr, on_done, pending);
    secret_value_unref(value);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    if (!secret_service_store_finish(ref.service, result, &error)) {
        return error ? describe(error) : service_failure("the token was not stored");
    }
    return {};
}

Result<void> SecretServiceKeyring::remove(const std::string& service, const std::string& account) {
    Operation op(timeout);
    ServiceRef ref;
    if (auto r = connect(op, ref); !r) return r;
    Items items;
    if (auto r = search(op, ref.service, service, account, items); !r) return r;
    if (items.size() == 0) return {};
    if (items.size() > 1) return ambiguous(items);
    SecretItem* item = items.first();
    if (auto r = unlock(op, ref.service, item); !r) return r;
    Pending* pending = op.start();
    secret_item_delete(item, op.cancellable(), on_done, pending);
    GAsyncResult* result = op.wait(pending);
    if (!result) return timed_out();
    GError* error = nullptr;
    if (!secret_item_delete_finish(item, result, &error)) {
        // Deleted by someone else meanwhile: the entry is gone either way.
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
            g_error_free(error);
            return {};
        }
        return describe(error);
    }
    return {};
}

namespace {

std::mutex keyring_mutex;
std::shared_ptr<Keyring> current_keyring;

// The process-wide token cache. std::mutex is not poisoned by a throwing holder; it stays usable.
struct TokenCache {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> tokens;
};

TokenCache& cache() {
    static TokenCache instance;
    return instance;
}

}  // namespace

std::shared_ptr<Keyring> keyring() {
    std::lock_guard lock(keyring_mutex);
    if (!current_keyring) current_keyring = std::make_shared<SecretServiceKeyring>();
    return current_keyring;
}

void set_keyring(std::shared_ptr<Keyring> keyring) {
    std::lock_guard lock(keyring_mutex);
    current_keyring = std::move(keyring);
}

Entry::Entry(std::shared_ptr<Keyring> keyring, std::string account)
    : keyring_(std::move(keyring)), service_(service_name), account_(std::move(account)) {}

Result<std::optional<std::string>> Entry::get_password() const {
    return keyring_->read(service_, account_);
}

Result<void> Entry::set_password(const std::string& secret) const {
    return keyring_->write(service_, account_, secret);
}

Result<void> Entry::delete_credential() const {
    return keyring_->remove(service_, account_);
}

Result<Entry> entry(const std::string& key) {
    // D-Bus carries attributes as UTF-8 strings without NUL; anything else would name another entry.
    if (!text::is_utf8(key) || key.find('\0') != std::string::npos) {
        return fail("Attribute account is invalid: not UTF-8 text without NUL characters");
    }
    return Entry(keyring(), key);
}

Result<std::optional<std::string>> get_secret(const std::string& key) {
    TokenCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto it = c.tokens.find(key); it != c.tokens.end()) return std::optional<std::string>(it->second);
    auto e = entry(key);
    if (!e) return fail(e.error());
    auto read = e->get_password();
    if (read.ok() && read.value()) c.tokens.insert_or_assign(key, *read.value());
    return read;
}

Result<std::string> token(const std::string& key) {
    auto secret = get_secret(key);
    if (!secret)
        return fail(fmt::format("can't read the token \"{}\" from the keyring ({})", key, secret.error()));
    if (!secret.value()) return fail(fmt::format("no token \"{}\" in keyring", key));
    return std::move(*secret.value());
}

Result<void> set_secret(const std::string& key, const std::string& token) {
    auto e = entry(key);
    if (!e) return fail(e.error());
    if (auto written = e->set_password(token); !written) return written;
    TokenCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.tokens.insert_or_assign(key, token);
    return {};
}

Result<void> delete_secret(const std::string& key) {
    TokenCache& c = cache();
    // Held across the deletion: a read in between would put the token back for good.
    std::lock_guard lock(c.mutex);
    c.tokens.erase(key);
    auto e = entry(key);
    if (!e) return fail(e.error());
    return e->delete_credential();
}

void prefetch_tokens(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        try {
            (void)get_secret(key);
        } catch (...) {
            // One key's trouble must not stop the warm-up.
        }
    }
}

}  // namespace tarvelo::secrets
