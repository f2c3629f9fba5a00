// test-session: --keyring --no-watcher --no-notify
// Runs against the real gnome-keyring-daemon of a private session; one scenario locks a collection.
#include "core/secrets.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace secrets = tarvelo::secrets;

namespace {

// The real Secret Service keyring, with every call counted.
class CountingKeyring : public secrets::Keyring {
public:
    // Wraps a real Secret Service keyring with the given bound, so counts show when the module
    // reaches the keyring and when its cache answers.
    explicit CountingKeyring(std::chrono::milliseconds timeout = secrets::default_timeout)
        : inner(std::make_shared<secrets::SecretServiceKeyring>(timeout)) {}

    tarvelo::Result<std::optional<std::string>> read(const std::string& s, const std::string& a) override {
        ++reads;
        return inner->read(s, a);
    }
    tarvelo::Result<void> write(const std::string& s, const std::string& a, const std::string& v) override {
        ++writes;
        return inner->write(s, a, v);
    }
    tarvelo::Result<void> remove(const std::string& s, const std::string& a) override {
        // before_remove runs after the count and before the real removal, so a test can act while
        // a deletion is under way.
        ++removes;
        if (before_remove) before_remove();
        return inner->remove(s, a);
    }

    std::shared_ptr<secrets::Keyring> inner;
    // Atomic because the race test reads from a second thread.
    std::atomic<int> reads = 0, writes = 0, removes = 0;
    std::function<void()> before_remove;
};

// The same service and account attributes that the module's entries use, as the entry test checks,
// so direct lookups find the module's items. The table owns copies of its strings and frees them
// on unref.
GHashTable* attributes_for(const std::string& key) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup("tarvelo"));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(key.c_str()));
    return table;
}

// Opens a Secret Service connection with a session; the caller must unref the result.
SecretService* service() {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_NE(s, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return s;
}

// Stores bytes under the entry's attributes straight through libsecret, bypassing the module.
void store_raw(const std::string& key, const std::string& bytes, const char* content_type = "text/plain") {
    // secret_service_store_sync updates an item with matching attributes in the default collection
    // instead of adding one. content_type lets tests store bytes that are not text.
    GHashTable* attributes = attributes_for(key);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
    GError* error = nullptr;
    SecretService* s = service();
    EXPECT_TRUE(secret_service_store_sync(s, nullptr, attributes, SECRET_COLLECTION_DEFAULT, "test", value,
                                          nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(s);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
}

// Adds one more item with the entry's attributes to the default collection, never replacing one.
void add_duplicate(const std::string& key, const std::string& secret) {
    GError* error = nullptr;
    SecretService* s = service();
    SecretCollection* collection = secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GHashTable* attributes = attributes_for(key);
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    // Without a replace flag each call creates a new item, so two calls leave two items with
    // identical attributes.
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "test", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    EXPECT_NE(item, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (item) g_object_unref(item);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    g_object_unref(s);
}

// What the keyring holds under the entry, read straight through libsecret.
std::optional<std::string> stored(const std::string& key) {
    GHashTable* attributes = attributes_for(key);
    GError* error = nullptr;
    // Without a schema the lookup matches on the attributes alone; a null result with no error
    // means no item exists.
    gchar* secret = secret_password_lookupv_sync(nullptr, attributes, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    g_clear_error(&error);
    g_hash_table_unref(attributes);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

class SecretsTest : public ::testing::Test {
protected:
    // Each test installs a new counting keyring, so counts start at zero; TearDown removes it so
    // no test's keyring outlives the test.
    void SetUp() override {
        keyring = std::make_shared<CountingKeyring>();
        secrets::set_keyring(keyring);
    }
    void TearDown() override { secrets::set_keyring(nullptr); }

    // Keys are unique per test: the cache lives as long as the process.
    static std::string key(const std::string& suffix = "") {
        // The test's name goes into the key; an optional suffix gives a test several distinct
        // entries.
        return std::string("test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
               suffix;
    }

    std::shared_ptr<CountingKeyring> keyring;
};

TEST_F(SecretsTest, ReadingTwiceReachesTheKeyringOnce) {
    // The item is stored behind the module's back, so the first get_secret must read the keyring
    // and later calls come from the cache.
    store_raw(key(), "tok-1");
    for (int i = 0; i < 2; ++i) {
        auto secret = secrets::get_secret(key());
        ASSERT_TRUE(secret.ok()) << secret.error();
        EXPECT_EQ(secret.value(), "tok-1");
    }
    auto token = secrets::token(key());
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, "tok-1");
    // Two get_secret calls and one token call cost one keyring read.
    EXPECT_EQ(keyring->reads, 1);
}

// An absent entry is not cached: two get_secret calls and one token call make three reads, and
// token turns the absence into an error.
TEST_F(SecretsTest, MissingEntryIsLookedUpEveryTime) {
    for (int i = 0; i < 2; ++i) {
        auto secret = secrets::get_secret(key());
        ASSERT_TRUE(secret.ok()) << secret.error();
        EXPECT_FALSE(secret.value().has_value());
    }
    auto token = secrets::token(key());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), "no token \"" + key() + "\" in keyring");
    EXPECT_EQ(keyring->reads, 3);
}

TEST_F(SecretsTest, WrittenTokenIsStoredAndServedFromTheCache) {
    // Stored exactly as passed, also text beyond ASCII and surrounding blanks.
    for (const std::string value : {"first", " zwei\xc3\xa4\xe2\x82\xac "}) {
        // set_secret writes to the keyring and caches the value, so the get below makes no read,
        // as reads == 0 confirms.
        ASSERT_TRUE(secrets::set_secret(key(), value).ok());
        EXPECT_EQ(stored(key()), value);
        auto secret = secrets::get_secret(key());
        ASSERT_TRUE(secret.ok()) << secret.error();
        EXPECT_EQ(secret.value(), value);
    }
    EXPECT_EQ(keyring->writes, 2);
    EXPECT_EQ(keyring->reads, 0);
}

TEST_F(SecretsTest, DeleteRemovesTheEntryAndTheCachedToken) {
    // Caches the value first, so the test can show that deletion drops it from the cache.
    ASSERT_TRUE(secrets::set_secret(key(), "gone soon").ok());
    auto deleted = secrets::delete_secret(key());
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(stored(key()), std::nullopt);
    auto secret = secrets::get_secret(key());
    ASSERT_TRUE(secret.ok()) << secret.error();
    EXPECT_FALSE(secret.value().has_value());
    // The single read is the get after deletion: nothing cached remains.
    EXPECT_EQ(keyring->reads, 1);

    // Deleting an entry that no longer exists still succeeds.
    auto again = secrets::delete_secret(key());
    EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(SecretsTest, TwoMatchingItemsAreReportedWithTheirPathsOnly) {
    add_duplicate(key(), "secret-one");
    add_duplicate(key(), "secret-two");
    for (int i = 0; i < 2; ++i) {
        auto secret = secrets::get_secret(key());
        ASSERT_FALSE(secret.ok());
        // The error names the item object paths and must not contain either secret's text.
        EXPECT_TRUE(secret.error().rfind("Entry is matched by 2 credentials: /org/freedesktop/secrets/", 0) ==
                    0)
            << secret.error();
        EXPECT_EQ(secret.error().find("secret-"), std::string::npos);
    }
    // Both attempts reach the keyring, since a failed read is not cached.
    EXPECT_EQ(keyring->reads, 2);  // a failure is not cached

    auto token = secrets::token(key());
    ASSERT_FALSE(token.ok());
    // token wraps the underlying error in its own message, prefix checked with rfind at position
    // 0.
    EXPECT_EQ(token.error().rfind(
                  "can't read the token \"" + key() + "\" from the keyring (Entry is matched by 2 ", 0),
              0u)
        << token.error();

    // Deletion with two matching items fails the same way instead of removing either item.
    auto deleted = secrets::delete_secret(key());
    ASSERT_FALSE(deleted.ok());
    EXPECT_TRUE(deleted.error().rfind("Entry is matched by 2 credentials: ", 0) == 0) << deleted.error();
}

TEST_F(SecretsTest, SecretThatIsNotUtf8IsAnError) {
    // Stored as octet-stream bytes that are not valid UTF-8; the module reports this as an error
    // rather than returning the bytes.
    store_raw(key(), std::string("\xff\xfe\x00x", 4), "application/octet-stream");
    auto secret = secrets::get_secret(key());
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error(), "Data is not UTF-8 encoded");
    auto token = secrets::token(key());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(),
              "can't read the token \"" + key() + "\" from the keyring (Data is not UTF-8 encoded)");
    // Neither failure is cached, so get_secret and token each read once.
    EXPECT_EQ(keyring->reads, 2);
}

TEST_F(SecretsTest, KeysThatCannotNameAnEntryAreRefusedBeforeTheKeyring) {
    // One key is not valid UTF-8 and one has an embedded NUL; both fail at entry(), so no
    // operation reaches the keyring, as the zero total below shows.
    for (const std::string& bad : {std::string("bad\xff"), std::string("a\0b", 3)}) {
        auto e = secrets::entry(bad);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(e.error().rfind("Attribute account is invalid: ", 0), 0u) << e.error();
        EXPECT_FALSE(secrets::get_secret(bad).ok());
        EXPECT_FALSE(secrets::set_secret(bad, "x").ok());
        EXPECT_FALSE(secrets::delete_secret(bad).ok());
    }
    EXPECT_EQ(keyring->reads + keyring->writes + keyring->removes, 0);

    auto good = secrets::entry(key());
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->service(), "tarvelo");
    EXPECT_EQ(good->account(), key());
}

TEST_F(SecretsTest, WarmUpReadsEveryKeyAndGoesOnPastFailures) {
    // An empty list makes no read.
    secrets::prefetch_tokens({});
    EXPECT_EQ(keyring->reads, 0);

    store_raw(key("-a"), "tok-a");
    store_raw(key("-bad"), "\xc3", "application/octet-stream");
    store_raw(key("-d"), "tok-d");
    // Four keys give four reads: a bad or missing entry doesn't stop the keys after it.
    secrets::prefetch_tokens({key("-a"), key("-bad"), key("-missing"), key("-d")});
    EXPECT_EQ(keyring->reads, 4);

    EXPECT_EQ(secrets::get_secret(key("-a")).value(), "tok-a");
    EXPECT_EQ(secrets::get_secret(key("-d")).value(), "tok-d");
    // The good tokens were cached by the warm-up, so these gets add no reads.
    EXPECT_EQ(keyring->reads, 4);
    EXPECT_FALSE(secrets::get_secret(key("-bad")).ok());
    // The undecodable entry was not cached, so asking again reads the keyring once more.
    EXPECT_EQ(keyring->reads, 5);
}

TEST_F(SecretsTest, ReadRacingDeleteNeverLeavesTheDeletedTokenCached) {
    // The reader starts while the deletion is under way, so it can only run before it or after it.
    for (int round = 0; round < 20; ++round) {
        store_raw(key(), "doomed");
        std::thread reader;
        // The hook starts the reader inside the deletion, after the cache is touched and before
        // the keyring item is removed. Whichever side the reader lands on, the later get must not
        // find the old token cached.
        keyring->before_remove = [&] { reader = std::thread([&] { (void)secrets::get_secret(key()); }); };
        auto deleted = secrets::delete_secret(key());
        ASSERT_TRUE(deleted.ok()) << deleted.error();
        // reader is set by the hook during delete_secret, so it can only be joined after that call
        // returns.
        reader.join();
        // Twenty rounds give the two threads many chances to interleave differently.
        auto after = secrets::get_secret(key());
        ASSERT_TRUE(after.ok()) << after.error();
        ASSERT_EQ(after.value(), std::nullopt) << "round " << round;
    }
}

// --- A locked collection and a prompter that never answers ---

GDBusConnection* session_bus() {
    GError* error = nullptr;
    // Returns GLib's shared session connection; the caller holds a reference and must unref it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return bus;
}

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* args) {
    GError* error = nullptr;
    // Calls the Secret Service with a 5000 ms limit. A failure fails the test and returns null,
    // and a non-null reply must be unref'd by the caller.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return reply;
}

// Owns the name gnome-keyring asks for its unlock prompts and never answers them.
class SilentPrompter {
public:
    SilentPrompter() {
        GError* error = nullptr;
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        // A private connection, not GLib's shared one, so the filter affects only this connection
        // and closing it in the destructor releases the name.
        connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(connection, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (!connection) return;
        // Installed before the name is requested, so no prompt call can arrive unfiltered.
        g_dbus_connection_add_filter(connection, &SilentPrompter::drop_calls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // Any result but 1 means another process keeps the name and the prompts would go
            // there.
            EXPECT_EQ(result, 1u) << "the prompter name is taken";
            g_variant_unref(reply);
        }
    }
    ~SilentPrompter() {
        if (!connection) return;
        // Closing the connection gives up the name, so later prompts find no prompter.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        // Unreffing an incoming method call and returning null drops it: no reply is sent, so the
        // caller waits until its own timeout.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* connection = nullptr;
};

// A collection of our own with a known password, made the default for the test's lifetime.
class OwnDefaultCollection {
public:
    OwnDefaultCollection() : bus(session_bus()) {
        // Remembers the current default alias so the destructor can point it back.
        GVariant* previous = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "ReadAlias", g_variant_new("(s)", "default"));
        if (previous) {
            g_variant_get(previous, "(o)", &old_default);
            g_variant_unref(previous);
        }
        GVariant* opened = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (!opened) return;
        GVariant* ignored = nullptr;
        g_variant_get(opened, "(vo)", &ignored, &session);
        g_variant_unref(ignored);
        g_variant_unref(opened);

        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("tarvelo lock test"));
        // gnome-keyring's own interface creates a collection with a given password and no prompt,
        // which the test needs because the prompter never answers.
        GVariant* created = call(bus, "/org/freedesktop/secrets", guilt_ridden, "CreateWithMasterPassword",
                                 g_variant_new("(a{sv}@(oayays))", &properties, master()));
        if (!created) return;
        g_variant_get(created, "(o)", &path);
        g_variant_unref(created);
        // Made the default so that the module and store_raw, which both use the default
        // collection, reach this collection.
        set_default(path);
    }
    ~OwnDefaultCollection() {
        if (path) {
            // Unlocks with the master password before handing the default back, so teardown needs
            // no prompt.
            if (GVariant* r = call(bus, "/org/freedesktop/secrets", guilt_ridden, "UnlockWithMasterPassword",
                                   g_variant_new("(o@(oayays))", path, master())))
                g_variant_unref(r);
            if (old_default) set_default(old_default);
        }
        g_free(path);
        g_free(old_default);
        g_free(session);
        g_object_unref(bus);
    }

    // False when the session or collection couldn't be created; the test then stops at once.
    bool ready() const { return path != nullptr; }

    // Locks only this collection; later access to its items needs an unlock prompt.
    void lock() {
        const char* objects[] = {path, nullptr};
        GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", objects));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

private:
    static constexpr const char* guilt_ridden = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

    // Builds the secret structure of session path, empty parameters, password bytes and content
    // type. The password is sent without its terminating NUL.
    GVariant* master() const {
        static const char password[] = "lock-test";
        return g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
                             "text/plain");
    }
    // Points the default alias at the given collection path; a failed call is already reported by
    // call.
    void set_default(const char* collection) {
        if (GVariant* r = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
                               g_variant_new("(so)", "default", collection)))
            g_variant_unref(r);
    }

    GDBusConnection* bus;
    gchar* old_default = nullptr;
    gchar* session = nullptr;
    gchar* path = nullptr;
};

TEST_F(SecretsTest, LockedCollectionFailsWithinTheBoundInsteadOfHanging) {
    SilentPrompter prompter;  // outlives the collection: its unlock comes before the prompts fail
    OwnDefaultCollection collection;
    ASSERT_TRUE(collection.ready());

    // Cached and stored while the collection is still unlocked.
    ASSERT_TRUE(secrets::set_secret(key("-cached"), "one").ok());
    store_raw(key("-stored"), "two");
    collection.lock();
    // Only the calls that meet the lock get the short bound.
    keyring = std::make_shared<CountingKeyring>(300ms);
    secrets::set_keyring(keyring);

    const std::string no_answer =
        "Couldn't access platform secure storage: the keyring did not answer in time";
    auto read = secrets::get_secret(key("-stored"));
    ASSERT_FALSE(read.ok());
    // The timeout becomes this fixed message instead of a hang.
    EXPECT_EQ(read.error(), no_answer);
    EXPECT_EQ(secrets::token(key("-stored")).error(),
              "can't read the token \"" + key("-stored") + "\" from the keyring (" + no_answer + ")");

    // The cache still answers; a failed write leaves the cached value in place.
    EXPECT_EQ(secrets::get_secret(key("-cached")).value(), "one");
    // The write fails at the lock, and the cache keeps "one" rather than taking the value that
    // never reached the keyring.
    auto written = secrets::set_secret(key("-cached"), "replaced");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), no_answer);
    EXPECT_EQ(secrets::get_secret(key("-cached")).value(), "one");

    // A failed deletion still drops the cached token, so the next read asks the keyring.
    const int reads = keyring->reads;
    // The cache entry is dropped even though the deletion failed, so the next get reads the
    // keyring and fails too, one read more than before.
    auto deleted = secrets::delete_secret(key("-cached"));
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), no_answer);
    EXPECT_EQ(secrets::get_secret(key("-cached")).error(), no_answer);
    EXPECT_EQ(keyring->reads, reads + 1);
}

// --- No bus, no Secret Service: each in a fresh process, since GLib keeps its bus connection ---

// Reads one key and prints the outcome for the parent to match.
void report_read() {
    // A 5 s bound leaves room for the connection error to arrive before any timeout.
    secrets::set_keyring(std::make_shared<secrets::SecretServiceKeyring>(5s));
    auto secret = secrets::get_secret("test-unreachable");
    // Prints to stderr, which EXPECT_EXIT matches against its pattern.
    fprintf(stderr, "%s\n", secret.ok() ? "read succeeded" : secret.error().c_str());
}

void read_without_bus() {
    // A fresh empty temporary directory, so the bus socket path inside it surely doesn't exist and
    // connecting fails.
    char dir[] = "/tmp/tarvelo-nobus.XXXXXX";
    if (!mkdtemp(dir)) exit(2);
    setenv("DBUS_SESSION_BUS_ADDRESS", (std::string("unix:path=") + dir + "/bus").c_str(), 1);
    report_read();
    rmdir(dir);
    // Exits with 0 whatever the read gave; the printed line is what is checked.
    exit(0);
}

void read_on_bus_without_service() {
    // GLib's private test bus has no service files: nothing provides org.freedesktop.secrets.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    report_read();
    g_test_dbus_stop(bus);
    exit(0);
}

TEST(SecretsUnreachable, NoBusAndNoServiceCannotAccessTheStorage) {
    // The threadsafe style runs each death test in a freshly started process, so neither child
    // inherits a bus connection GLib already holds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(read_without_bus(), ::testing::ExitedWithCode(0),
                "Couldn't access platform secure storage: [^\n]+\n");
    EXPECT_EXIT(
        read_on_bus_without_service(), ::testing::ExitedWithCode(0),
        "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by "
        "any .service files\n");
}

}  // namespace
