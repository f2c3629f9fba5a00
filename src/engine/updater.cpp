#include "engine/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/appimage.hpp"
#include "core/minisign.hpp"
#include "core/runtime.hpp"
#include "core/tempname.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/client.hpp"
#include "providers/decode.hpp"
#include "providers/reply_text.hpp"

extern char** environ;

namespace tarvelo::updater {
namespace {

// Read once, at start-up: after a replacement /proc/self/exe would name the deleted old file.
std::filesystem::path read_start_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}
const std::filesystem::path g_start_executable = read_start_executable();

Result<std::string> current_target() {
#if defined(__linux__)
    const char* os = "linux";
#else
    return fail("Unsupported OS, expected one of `linux`, `macos` or `windows`.");
#endif
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "x86";
#elif defined(__arm__)
    const char* arch = "arm";
#else
    return fail("Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or `aarch64`.");
#endif
    return fmt::format("{}-{}", os, arch);
}

// https only; plain http only to loopback and only when the settings allow it (tests).
Result<void> check_scheme(const Settings& settings, const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return fail(fmt::format("invalid URL: {}", url));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    const std::string s = scheme ? scheme : "";
    const std::string h = host ? host : "";
    curl_free(scheme);
    curl_free(host);
    if (s == "https") return {};
    if (s == "http" && settings.allow_loopback_http && providers::is_loopback_host(h)) return {};
    return fail("the update address must use https");
}

struct Fetched {
    long status = 0;
    std::string body;
};

// One manifest GET on the shared client; nothing when no answer with a readable body came.
std::optional<Fetched> fetch_manifest(const Settings& settings, const std::string& url) {
    if (!check_scheme(settings, url)) return std::nullopt;
    providers::ClientOptions options;
    options.timeout = std::chrono::milliseconds(settings.check_timeout_ms);
    options.ca_file = settings.ca_file;
    auto client = providers::http_client(options);
    if (!client) return std::nullopt;
    auto request = providers::Request::get(url).header("Accept", "application/json");
    // Every hop is held to the same rule as the first address: a redirect to plain http fails the check.
    request.redirect_allowed = [&settings](const std::string& next) {
        return check_scheme(settings, next).ok();
    };
    auto reply = providers::send(*client, request);
    if (reply.failure != providers::Failure::None || reply.status == 0) return std::nullopt;
    return Fetched{reply.status, std::move(reply.body)};
}

constexpr const char* kUnknownFormat =
    "Unkown updater format, expected one of 'nsis', 'wix', 'app' or 'appimage'";

bool known_format(const std::string& f) {
    return f == "nsis" || f == "wix" || f == "app" || f == "appimage";
}

std::optional<std::string> optional_text(const Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads url/signature/format of one entry (the top level or a platforms value).
Result<void> read_entry(const Value& entry, Update& update) {
    if (!entry.is_object()) return fail("invalid type: expected a map of `url`, `signature` and `format`");
    auto url = optional_text(entry, "url");
    if (!url) return fail("the `url` field was not set on the updater response");
    auto signature = optional_text(entry, "signature");
    if (!signature) return fail("the `signature` field was not set on the updater response");
    auto format = optional_text(entry, "format");
    if (!format) return fail("the `format` field was not set on the updater response");
    if (!known_format(*format)) return fail(kUnknownFormat);
    update.url = *url;
    update.signature = *signature;
    update.format = *format;
    return {};
}

// The format words are checked wherever they stand, as the manifest is read.
Result<void> check_formats(const Value& manifest) {
    auto bad = [](const Value& obj) {
        auto it = obj.find("format");
        return it != obj.end() && it->is_string() && !known_format(it->get<std::string>());
    };
    if (bad(manifest)) return fail(kUnknownFormat);
    if (auto p = manifest.find("platforms"); p != manifest.end() && p->is_object()) {
        for (const auto& [name, entry] : p->items()) {
            if (entry.is_object() && bad(entry)) return fail(kUnknownFormat);
        }
    }
    return {};
}

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre, build;
};

bool parse_number(std::string_view s, uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    out = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + static_cast<uint64_t>(ch - '0');
    }
    return true;
}

bool split_ids(std::string_view s, std::vector<std::string>& out) {
    while (true) {
        const size_t dot = s.find('.');
        std::string_view id = s.substr(0, dot);
        if (id.empty()) return false;
        for (char ch : id) {
            if (!(text::is_alnum(ch) || ch == '-')) return false;
        }
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

std::optional<SemVer> parse_semver(std::string_view s) {
    SemVer v;
    if (const size_t plus = s.find('+'); plus != std::string_view::npos) {
        if (!split_ids(s.substr(plus + 1), v.build)) return std::nullopt;
        s = s.substr(0, plus);
    }
    if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
        if (!split_ids(s.substr(dash + 1), v.pre)) return std::nullopt;
        s = s.substr(0, dash);
    }
    const size_t d1 = s.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const size_t d2 = s.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(s.substr(0, d1), v.major) || !parse_number(s.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(s.substr(d2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

int compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        uint64_t na, nb;
        const bool da = parse_number(a[i], na), db = parse_number(b[i], nb);
        int c;
        if (da && db) {
            c = na < nb ? -1 : (na > nb ? 1 : 0);
        } else if (da != db) {
            c = da ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else {
            c = a[i].compare(b[i]);
            c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        if (c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Writes the whole buffer, repeating interrupted and short writes.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

constexpr const char* kDownloadSuffix = "part";

class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    Result<void> create(const std::filesystem::path& folder, const std::string& name) {
        for (int attempt = 0; fd_ < 0; ++attempt) {
            path_ = (folder / tempname::make(name, kDownloadSuffix)).string();
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0 && (errno != EEXIST || attempt >= 100)) {
                kept_ = true;  // nothing of ours to remove
                return fail(fmt::format("I/O error: {}", std::strerror(errno)));
            }
        }
        return {};
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

std::atomic<bool> g_installing{false};

struct InstallListener {
    std::mutex mutex;
    std::shared_ptr<const std::function<void()>> call;
};

InstallListener& install_listener() {
    static InstallListener* const listener = new InstallListener;  // an install may end during exit
    return *listener;
}

void tell_install_change() noexcept {
    InstallListener& l = install_listener();
    std::shared_ptr<const std::function<void()>> call;
    {
        std::lock_guard lock(l.mutex);
        call = l.call;
    }
    try {
        if (call && *call) (*call)();
    } catch (...) {  // the listener's trouble is no reason to stop an install
    }
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.current_version = TARVELO_VERSION;
    s.endpoints = {TARVELO_UPDATE_ENDPOINT};
    s.public_key = TARVELO_UPDATE_PUBKEY;
    auto target = current_target();
    s.target = target ? *target : std::string();
    auto image = appimage::appimage_path();
    s.executable = image ? *image : g_start_executable;
    s.user_agent = fmt::format("tarvelo/{}", TARVELO_VERSION);
    return s;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
    auto va = parse_semver(a), vb = parse_semver(b);
    if (!va || !vb) return std::nullopt;
    auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(va->major, vb->major)) return c;
    if (int c = cmp(va->minor, vb->minor)) return c;
    if (int c = cmp(va->patch, vb->patch)) return c;
    // A pre-release sorts before its release.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    if (int c = compare_ids(va->pre, vb->pre)) return c;
    if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
    return compare_ids(va->build, vb->build);
}

Result<UpdateCheck> check(const Settings& settings) {
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    if (settings.target.empty()) {
        auto target = current_target();
        if (!target) return fail(target.error());
    }
    UpdateCheck result{std::nullopt, settings.current_version};

    std::optional<Fetched> reply;
    for (const auto& endpoint : settings.endpoints) {
        auto got = fetch_manifest(settings, endpoint);
        if (got && got->status >= 200 && got->status <= 299) {
            reply = std::move(got);
            break;
        }
    }
    if (!reply) return fail("Could not fetch a valid release JSON from the remote");
    if (reply->status == 204) return result;

    // The manifest comes from the network: read with the same bounds as any reply, so a deep nest or a
    // number out of range is an unreadable manifest, not an exhausted stack or an exception.
    auto read = decode::read_json(reply->body);
    if (!read) return fail(read.error());
    const Value manifest = std::move(*read);
    if (!manifest.is_object()) return fail("invalid type: expected a release object");
    auto version = optional_text(manifest, "version");
    if (!version) return fail("missing field `version`");
    if (auto formats = check_formats(manifest); !formats) return fail(formats.error());

    // The version is named by the banner, the Updates screen and its button: one longer than a release
    // carries is no version of ours.
    auto order = version->size() <= max_version_chars ? compare_versions(*version, settings.current_version)
                                                      : std::nullopt;
    if (!order) return fail(fmt::format("invalid semantic version `{}`", *version));
    if (*order <= 0) return result;

    Update update;
    update.version = *version;
    // Shown on several lines by the banner and the Updates screen, and laid out again on every resize:
    // kept whole within a bound ordinary notes never reach, and no other control may reach them.
    if (auto notes = optional_text(manifest, "notes")) update.notes = providers::notes_text(*notes);
    update.pub_date = optional_text(manifest, "pub_date");
    update.target = settings.target;
    update.executable = settings.executable;
    if (auto p = manifest.find("platforms"); p != manifest.end() && !p->is_null()) {
        auto entry = p->is_object() ? p->find(settings.target) : p->end();
        if (!p->is_object() || entry == p->end()) {
            return fail(fmt::format("the platform `{}` was not found on the response `platforms` object",
                                    settings.target));
        }
        if (auto r = read_entry(*entry, update); !r) return fail(r.error());
    } else if (auto r = read_entry(manifest, update); !r) {
        return fail(r.error());
    }
    if (update.format != "appimage") return fail("Unsupported update format for the current target");
    result.update = std::move(update);
    return result;
}

Result<void> download_and_install(const Settings& settings, const Update& update) {
    if (auto r = check_scheme(settings, update.url); !r) return fail(r.error());
    auto key = minisign::parse_public_key(settings.public_key);
    if (!key) return fail(key.error());
    auto sig = minisign::parse_signature(update.signature);
    if (!sig) return fail(sig.error());
    auto verifier = minisign::StreamVerifier::create(*key, *sig);
    if (!verifier) return fail(verifier.error());

    const std::filesystem::path target = settings.executable;
    if (target.empty() || !target.is_absolute())
        return fail("Failed to determine updater package extract path.");
    // The new file is written beside the old one so the final rename is atomic and on one file system.
    TempFile temp;
    if (auto r = temp.create(target.parent_path(), target.filename().string()); !r) return fail(r.error());

    // The download goes out on the program's one client: the host in its one ASCII form, the client's
    // proxy rule and its bounded name look-up, as every other request.
    providers::ClientOptions options;
    options.ca_file = settings.ca_file;
    auto client = providers::http_client(options);
    if (!client) return fail("I/O error: could not start a download");
    auto request = providers::Request::get(update.url)
                       .header("Accept", "application/octet-stream")
                       .header("User-Agent", settings.user_agent);
    // Every hop is held to the rule of the first address.
    int redirects = 0;
    std::string refused;
    request.redirect_allowed = [&](const std::string& next) {
        ++redirects;
        auto allowed = check_scheme(settings, next);
        if (!allowed) refused = allowed.error();
        return allowed.ok();
    };
    std::string failure;  // of writing the file
    providers::BodyStream stream;
    stream.max_bytes = settings.max_download_bytes;
    stream.connect_limit = std::chrono::milliseconds(settings.connect_timeout_ms);
    stream.low_speed_bytes = settings.low_speed_bytes;
    stream.low_speed_secs = settings.low_speed_secs;
    stream.write = [&](std::string_view piece) {
        if (!write_all(temp.fd(), piece.data(), piece.size())) {
            failure = fmt::format("I/O error: {}", std::strerror(errno));
            return false;
        }
        (*verifier)->update(piece.data(), piece.size());
        return true;
    };
    const providers::Response reply = providers::send(*client, request, stream);

    // Quitting stops a download at once; its temporary file goes with it.
    if (reply.failure != providers::Failure::None && runtime::stop_requested())
        return fail("the download was stopped");
    if (!refused.empty()) return fail(refused);
    if (reply.redirect_refused)
        return fail(redirects >= providers::max_redirects ? "too many redirects"
                                                          : "the redirect address isn't valid");
    if (reply.answered() && (reply.status < 200 || reply.status > 299))
        return fail(fmt::format("Download request failed with status: {}", reply.status));
    switch (reply.failure) {
        case providers::Failure::None:
            break;
        case providers::Failure::Unreachable:
            return fail("the download server is unreachable");
        case providers::Failure::TimedOut:
            return fail("the download timed out");
        case providers::Failure::BodyUnreadable:
            if (!failure.empty()) return fail(failure);
            if (reply.body_too_large) return fail("the update is larger than the size limit");
            if (reply.body_timed_out) return fail("the download timed out");
            return fail("the download broke off");
    }

    if (auto r = (*verifier)->finish(); !r) return fail(r.error());

    struct stat old {};
    mode_t mode = 0755;
    if (::stat(target.c_str(), &old) == 0) mode = (old.st_mode & 07777) | S_IXUSR;
    if (::fchmod(temp.fd(), mode) != 0 || ::fsync(temp.fd()) != 0) {
        return fail(fmt::format("failed to persist temporary file: {}", std::strerror(errno)));
    }
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        return fail(fmt::format("failed to persist temporary file: {}", std::strerror(errno)));
    }
    temp.keep();
    if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

void remove_stale_downloads(const Settings& settings) {
    const std::filesystem::path& target = settings.executable;
    if (target.empty() || !target.is_absolute()) return;
    tempname::remove_stale(target.parent_path(), target.filename().string(), kDownloadSuffix);
}

Result<UpdateCheck> check_for_update(const Settings& settings) {
    auto result = check(settings);
    // The reason can quote the manifest (a version, an address), which the network chose: the Updates
    // screen shows it, so it is cut as every reply's text is, and shown without controls that would
    // break its line or turn it around.
    if (!result) {
        return fail(
            fmt::format("Couldn't check for updates: {}", providers::reply_text(result.failure().message)));
    }
    return result;
}

Result<void> install_update(const Settings& settings, const UpdateCheck& check,
                            const std::function<void()>& request_exit) {
    if (!check.update) return fail("There is no update to install.");
    if (g_installing.exchange(true)) return fail("an update is already being installed");
    struct Release {
        ~Release() {
            g_installing = false;
            tell_install_change();
        }
    } release;
    tell_install_change();

    if (auto r = download_and_install(settings, *check.update); !r) {
        // The reason can quote an address from the manifest or a server: no control of it reaches a
        // terminal, and it stays one line of the log.
        std::fprintf(stderr, "update install failed: %s\n", text::printable(r.error()).c_str());
        std::fflush(stderr);
        return fail("The update couldn't be installed. Try again in a moment.");
    }

    const std::string path = settings.executable.string();
    const std::string shell = settings.shell;
    const char* argv[] = {shell.c_str(), "-c", "sleep 1; exec \"$0\"", path.c_str(), nullptr};
    pid_t pid;
    const int err =
        ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (err != 0) return fail(std::strerror(err));
    if (request_exit) request_exit();
    return {};
}

bool installing() {
    return g_installing.load();
}

void on_install_change(std::function<void()> listener) {
    InstallListener& l = install_listener();
    auto call = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(l.mutex);
    l.call = std::move(call);
}

}  // namespace tarvelo::updater
