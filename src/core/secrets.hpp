// Tokens in the desktop keyring (Secret Service), behind a process-wide in-memory cache.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarvelo::secrets {

// Every entry shares this service name; the account name is the token key.
inline constexpr const char* service_name = "tarvelo";

// How long one keyring operation may take before it is cancelled. A locked collection without a
// prompter would otherwise block the calling thread for good.
inline constexpr std::chrono::milliseconds default_timeout{10'000};

// The keyring client. Every failure is already one line of text (its description).
class Keyring {
public:
    virtual ~Keyring() = default;
    // The secret, none when no entry matches.
    virtual Result<std::optional<std::string>> read(const std::string& service,
                                                    const std::string& account) = 0;
    // Creates the entry or replaces its secret.
    virtual Result<void> write(const std::string& service, const std::string& account,
                               const std::string& secret) = 0;
    // A missing entry counts as success.
    virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service through libsecret's synchronous calls; writes go to the default collection.
class SecretServiceKeyring final : public Keyring {
public:
    explicit SecretServiceKeyring(std::chrono::milliseconds timeout = default_timeout);

    Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override;
    Result<void> write(const std::string& service, const std::string& account,
                       const std::string& secret) override;
    Result<void> remove(const std::string& service, const std::string& account) override;

private:
    std::chrono::milliseconds timeout;
};

// The keyring every operation below uses; the Secret Service until replaced.
std::shared_ptr<Keyring> keyring();
void set_keyring(std::shared_ptr<Keyring> keyring);

// One keyring entry: (service "tarvelo", account = token key) on the keyring in use when it was built.
class Entry {
public:
    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

    Result<std::optional<std::string>> get_password() const;
    Result<void> set_password(const std::string& secret) const;
    Result<void> delete_credential() const;

private:
    friend Result<Entry> entry(const std::string& key);
    Entry(std::shared_ptr<Keyring> keyring, std::string account);

    std::shared_ptr<Keyring> keyring_;
    std::string service_;
    std::string account_;
};

Result<Entry> entry(const std::string& key);

// The token under a key: from the cache, else from the keyring (then cached). None when there is no
// entry. Holds the cache lock for the whole call, keyring read included.
Result<std::optional<std::string>> get_secret(const std::string& key);

// Like get_secret, with absence as an error text: what a fetch needs.
Result<std::string> token(const std::string& key);

// Stores the token as passed and caches it once the keyring accepted it.
Result<void> set_secret(const std::string& key, const std::string& token);

// Drops the cached token and deletes the entry; a missing entry is success.
Result<void> delete_secret(const std::string& key);

// The warm-up: reads every key in order so later reads hit the cache. Blocks; results are dropped.
void prefetch_tokens(const std::vector<std::string>& keys);

}  // namespace tarvelo::secrets
