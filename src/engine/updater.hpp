// Self-update: ask the update endpoint for a newer release, download the signed AppImage, verify it,
// put it in place and restart it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarvelo::updater {

// The release the endpoint offers for our target.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
    std::string format;
    std::string target;
    std::filesystem::path executable;

    bool operator==(const Update&) const = default;
};

struct UpdateCheck {
    std::optional<Update> update;
    std::string current_version;

    bool operator==(const UpdateCheck&) const = default;
};

struct Settings {
    std::string current_version;
    std::vector<std::string> endpoints;
    std::string public_key;            // Base64 of the two-line minisign public key file
    std::string target;                // "{os}-{arch}"
    std::filesystem::path executable;  // the file to replace and restart
    std::string user_agent;
    std::string shell = "/bin/sh";
    std::string ca_file;               // extra trust anchors (tests); verification is never off
    bool allow_loopback_http = false;  // tests only: plain http to 127.0.0.0/8, ::1 and localhost
    long check_timeout_ms = 10'000;
    long connect_timeout_ms = 10'000;
    long low_speed_bytes = 1024;  // abort a download slower than this ...
    long low_speed_secs = 30;     // ... for this long
    uint64_t max_download_bytes = 512ull << 20;
};

// The program's own settings: the built-in endpoint and key, linux-x86_64, and the AppImage (or the
// executable found when the process started).
Settings default_settings();

// The longest version a manifest may offer; a longer one is an invalid version.
inline constexpr size_t max_version_chars = 64;

// Semantic-version order: major, minor, patch, then pre-release and build. Nothing for a bad version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// The updater's own check; errors are the updater's texts without a prefix.
Result<UpdateCheck> check(const Settings& settings);
// Download, verify and replace; errors are the updater's texts.
Result<void> download_and_install(const Settings& settings, const Update& update);

// Removes the partial downloads beside the executable whose process died before it finished.
void remove_stale_downloads(const Settings& settings);

// The program's operations, with their user-facing texts.
// "Couldn't check for updates: {}" on failure.
Result<UpdateCheck> check_for_update(const Settings& settings);
// On success the replacement is in place, the restart has been started and `request_exit` was called;
// otherwise the text to show. Only one install runs at a time.
Result<void> install_update(const Settings& settings, const UpdateCheck& check,
                            const std::function<void()>& request_exit);
// Whether an install runs now, whoever started it.
bool installing();
// Called on the installing thread once an install has started and once it has ended (`installing`
// tells which). One listener for the process: the next call replaces it; an empty one removes it.
void on_install_change(std::function<void()> listener);

}  // namespace tarvelo::updater
