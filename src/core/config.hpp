// services.toml: the configuration records, reading, validation, whole-file writing and item keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/value.hpp"

namespace tarvelo::config {

enum class Appearance : uint8_t { System = 0, Light = 1, Dark = 2 };

struct Account {
    std::string id;
    std::string name;
    std::string kind;
    Extras extras = empty_extras();

    bool operator==(const Account&) const = default;
};

struct Project {
    std::string id;
    std::string name;

    bool operator==(const Project&) const = default;
};

// A watched item. Items have no id; the settings address them by their index.
struct Service {
    std::string name;
    std::string project;
    std::string kind;
    std::optional<std::string> account;
    Extras extras = empty_extras();

    // The item's identity before numbering: "{kind}:{account}:{compact JSON of extras}".
    std::string key() const;

    bool operator==(const Service&) const = default;
};

// The shortest interval between rounds: a save raises a smaller one, and the poller never goes below it
// (a hand-written 0 would loop without a pause).
inline constexpr uint64_t min_interval_secs = 15;

struct Config {
    uint64_t interval_secs = 60;
    bool notifications = true;
    Appearance appearance = Appearance::System;
    std::vector<Account> accounts;
    std::vector<Project> projects;
    std::vector<Service> services;

    // The key of item `index`, with "#n" appended when n earlier items share its base key.
    std::string item_key(size_t index) const;

    bool operator==(const Config&) const = default;
};

// The account or the project with that id in `config`, or null.
const Account* find_account(const Config& config, std::string_view id);
const Project* find_project(const Config& config, std::string_view id);

inline Config default_config() {
    return Config{};
}

// The configuration folder: $XDG_CONFIG_HOME or ~/.config, joined with the application id.
Result<std::filesystem::path> config_dir();
// config_dir() / "services.toml"
Result<std::filesystem::path> config_path();

// The configuration in services.toml; the default configuration when the file cannot be found.
Result<Config> load();
// load() for a caller that reads the file again and again (the poller, each round): the file is still
// read each time, but when it holds the same bytes at the same path as at the last call, the outcome of
// that call is handed out again instead of parsing the text anew.
class Loader {
public:
    Result<Config> load();

private:
    std::string path_;
    std::string text_;
    std::optional<Result<Config>> outcome_;
};
// Writes the file whole: a temporary file beside it, flushed and renamed over it, so a failed save leaves
// the old content. A symbolic link named services.toml keeps pointing at its target, which is replaced.
Result<void> save(const Config& config);
// Removes the temporary files of saves whose process died before it finished (killed mid-write).
void remove_stale_temporaries();

// Pure text forms, used by load and save and handy for tests and benchmarks.
Result<Config> parse(std::string_view text, const std::string& path_for_errors);
// parse() of a text the caller has no further use for, freed as soon as it has been read.
Result<Config> parse_owned(std::string text, const std::string& path_for_errors);
Result<std::string> serialize(const Config& config);  // header included

// Normalises (interval raised to min_interval_secs, nulls dropped) and checks a configuration before a save.
Result<void> validate(Config& config);
// Drops the entries of `extras` whose value is null, keeping the others' order.
void prune_params(Extras& extras);

// The rule for an account's `host`: https, or plain http to this machine only.
bool is_allowed_host(std::string_view host);

}  // namespace tarvelo::config
