#include "providers/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "providers/network.hpp"

namespace tarvelo::providers {
namespace {

using network::Clock;

constexpr size_t kMaxIdleHandles = 16;
constexpr long kMaxConnections = 64;

std::mutex& defaults_mutex() {
    static std::mutex m;
    return m;
}

ClientOptions& defaults() {
    static ClientOptions options;
    return options;
}

using text::iequals;
using text::lower;

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (text::is_alnum(static_cast<char>(c))) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// A value with CR, LF, NUL or another control character (tab aside) would let it write headers of its own.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

struct UrlParts {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &out, flags);
    // Freed whatever the outcome: some failures still hand back an allocated text.
    const std::unique_ptr<char, void (*)(void*)> owned(out, curl_free);
    if (rc != CURLUE_OK || !out) return std::nullopt;
    return std::string(out);
}

// "127.0.0.1." is that address, as a browser reads it, where libcurl would take it for a name to look up
// and to find among a certificate's names: an IPv4 address in any form the C library reads ("127.1",
// "0x7f.0.0.1") with one final dot, as four decimal numbers; none for anything else.
std::optional<std::string> address_before_final_dot(std::string_view host) {
    if (host.size() < 2 || host.back() != '.') return std::nullopt;
    const std::string bare = lower(host.substr(0, host.size() - 1));
    in_addr v4{};
    if (bare.find_first_not_of("0123456789abcdefx.") != std::string::npos ||
        inet_aton(bare.c_str(), &v4) != 1)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &v4, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Puts the ASCII form of the address's host in its place (network::ascii_host), so that libcurl, which
// would convert it by the process locale's character set, never converts a name itself; none when the
// host doesn't convert. That form is what is looked up, sent, judged and verified.
std::optional<std::string> ascii_host_of(CURLU* u) {
    auto host = url_part(u, CURLUPART_HOST);
    if (!host) return std::nullopt;
    auto ascii = network::ascii_host(*host);
    if (!ascii) return std::nullopt;
    if (auto address = address_before_final_dot(*ascii)) ascii = std::move(address);
    if (*ascii != *host && curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return ascii;
}

std::optional<UrlParts> parts_of(CURLU* u) {
    auto host = ascii_host_of(u);
    auto url = url_part(u, CURLUPART_URL);
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!url || !scheme || !host || !port) return std::nullopt;
    const std::string s = lower(*scheme);
    if (s != "http" && s != "https") return std::nullopt;
    return UrlParts{*url, s, lower(*host), *port};
}

std::optional<UrlParts> parse_url(const std::string& text) {
    CURLU* u = curl_url();
    std::optional<UrlParts> out;
    if (u && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) out = parts_of(u);
    curl_url_cleanup(u);
    return out;
}

// The target of a Location header, resolved against the address that sent it.
std::optional<UrlParts> resolve(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    std::optional<UrlParts> out;
    if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK)
        out = parts_of(u);
    curl_url_cleanup(u);
    return out;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// The trust roots parsed once and shared by every connection of every client: parsing a bundle of
// some 140 certificates costs far more than the handshake itself. Kept like libcurl's own CA cache, a
// day, so that a changed system store is read again.
class TrustStores {
public:
    std::shared_ptr<X509_STORE> get(const std::string& file, const std::string& dir) {
        std::lock_guard lock(mutex_);
        Entry& e = stores_[{file, dir}];
        const auto now = Clock::now();
        if (!e.store || now - e.loaded > kLifetime) {
            auto fresh = load(file, dir);
            // A store that no longer loads keeps the one before, as the next attempt may succeed.
            if (fresh || !e.store) {
                e.store = std::move(fresh);
                e.loaded = now;
            }
        }
        return e.store;
    }

private:
    static constexpr auto kLifetime = std::chrono::hours(24);
    struct Entry {
        std::shared_ptr<X509_STORE> store;
        Clock::time_point loaded;
    };

    // What libcurl would load itself: the file, the folder (read lazily, certificate by certificate),
    // and its flags: trusted certificates first, a trusted intermediate ends the chain.
    static std::shared_ptr<X509_STORE> load(const std::string& file, const std::string& dir) {
        std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
        if (!store) return nullptr;
        bool loaded = false;
        if (!file.empty()) loaded = X509_STORE_load_file(store.get(), file.c_str()) == 1;
        if (!dir.empty()) loaded = X509_STORE_load_path(store.get(), dir.c_str()) == 1 || loaded;
        if (!loaded) return nullptr;
        X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Entry> stores_;
};

TrustStores& trust_stores() {
    static TrustStores* const stores = new TrustStores;  // outlives every client
    return *stores;
}

// The trust roots a client starts from: the tests' own CA file alone, or libcurl's defaults.
std::pair<std::string, std::string> trust_sources(const ClientOptions& options) {
    if (!options.ca_file.empty()) return {options.ca_file, ""};
    std::pair<std::string, std::string> out;
    if (CURL* h = curl_easy_init()) {
        char* file = nullptr;
        char* dir = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file) out.first = file;
        if (curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) out.second = dir;
        curl_easy_cleanup(h);
    }
    return out;
}

}  // namespace

// Every transfer of a client runs on one multi handle, driven by one thread of the client's own, so
// that all of them share one connection cache (libcurl's shared connection cache is unsafe between
// concurrent threads) and a connection opened by one request serves the next, whichever thread sends
// it. The calling thread prepares its handle, hands it over and waits. The loop is woken only where it
// sleeps, and it wakes each caller once, at its transfer's end, without a lock for the caller to win
// back. TLS sessions live in one share; names are looked up by the client itself (see `pin_name`).
// Finished handles go back to a pool that the next request takes from.
struct HttpClient::Shared {
    ClientOptions options;
    std::pair<std::string, std::string> trust;  // CA file and folder
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<CURL*> idle;
    // Addresses looked up lately, by "name:port", kept as long as libcurl's own cache would keep them.
    std::mutex names_mutex;
    std::map<std::string, std::pair<std::string, Clock::time_point>> names;

    // A transfer handed to the loop. The caller sleeps on `done` (a futex word) until the loop sets it.
    struct Transfer {
        CURL* handle = nullptr;
        CURLcode result = CURLE_OK;  // written before `done`
        // When the loop must look at the transfer again though nothing arrives (a drained body's
        // limit); set and read on the loop, in the transfer's callbacks.
        const Clock::time_point* look_by = nullptr;
        std::atomic<uint32_t> done{0};
        // Held from the queue to the transfer's end: the loop wakes the caller after setting `done`,
        // when the transfer may be all that is left of it.
        std::shared_ptr<Transfer> self;
    };
    CURLM* multi = nullptr;
    std::mutex loop_mutex;
    std::condition_variable work;  // the loop sleeps on it while nothing runs
    std::vector<Transfer*> queued;
    bool sleeping = false;  // the loop waits on `work`
    bool polling = false;   // the loop is in curl_multi_poll
    bool quitting = false;
    std::thread loop;

    ~Shared() {
        {
            std::lock_guard lock(loop_mutex);
            quitting = true;
        }
        work.notify_all();
        if (multi) curl_multi_wakeup(multi);
        if (loop.joinable()) loop.join();
        if (multi) curl_multi_cleanup(multi);
        for (CURL* h : idle) curl_easy_cleanup(h);
        if (share) curl_share_cleanup(share);
    }

    // A handle from the pool, its fixed options set; null when none is idle.
    CURL* take() {
        std::lock_guard lock(pool_mutex);
        if (idle.empty()) return nullptr;
        CURL* h = idle.back();
        idle.pop_back();
        return h;
    }

    void give_back(CURL* h) {
        std::unique_lock lock(pool_mutex);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(h);
            return;
        }
        lock.unlock();
        curl_easy_cleanup(h);
    }

    // Runs the prepared handle on the loop and waits for its end; `stop` wakes the loop so that the
    // transfer's progress callback sees it at once, and the loop wakes by `look_by` on its own.
    CURLcode run(CURL* h, const std::stop_token& stop, const Clock::time_point& look_by) {
        auto t = std::make_shared<Transfer>();
        t->handle = h;
        t->look_by = &look_by;
        bool wake_sleeper = false, wake_poller = false;
        {
            std::lock_guard lock(loop_mutex);
            if (!loop.joinable()) {
                try {
                    loop = std::thread([this] { drive(); });
                } catch (const std::system_error&) {
                    return CURLE_OUT_OF_MEMORY;
                }
            }
            t->self = t;
            queued.push_back(t.get());
            // The loop is woken only where it waits: asleep on `work`, or in its poll. Busy, it takes
            // up the queue before it polls again.
            wake_sleeper = std::exchange(sleeping, false);
            wake_poller = !wake_sleeper && std::exchange(polling, false);
        }
        if (wake_sleeper) work.notify_one();
        if (wake_poller) curl_multi_wakeup(multi);
        std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
        while (t->done.load(std::memory_order_acquire) == 0) futex_wait(t->done);
        return t->result;
    }

    void drive() {
        (void)pthread_setname_np(pthread_self(), "tarvelo-http");
        std::vector<Transfer*> arrived;
        std::vector<std::shared_ptr<Transfer>> ended;
        std::vector<Transfer*> active;  // on the multi handle
        for (;;) {
            {
                std::unique_lock lock(loop_mutex);
                if (active.empty() && queued.empty() && !quitting) {
                    sleeping = true;
                    work.wait(lock, [&] { return quitting || !queued.empty(); });
                    sleeping = false;
                }
                if (quitting) return;
                arrived.swap(queued);
            }
            for (Transfer* t : arrived) {
                curl_easy_setopt(t->handle, CURLOPT_PRIVATE, t);
                if (curl_multi_add_handle(multi, t->handle) == CURLM_OK) {
                    active.push_back(t);
                } else {
                    t->result = CURLE_OUT_OF_MEMORY;
                    ended.push_back(std::move(t->self));
                }
            }
            arrived.clear();
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* h = m->easy_handle;
                const CURLcode result = m->data.result;
                void* t = nullptr;
                curl_easy_getinfo(h, CURLINFO_PRIVATE, &t);
                curl_multi_remove_handle(multi, h);
                auto* transfer = static_cast<Transfer*>(t);
                transfer->result = result;
                ended.push_back(std::move(transfer->self));
                active.erase(std::find(active.begin(), active.end(), transfer));
            }
            for (const auto& t : ended) {
                t->done.store(1, std::memory_order_release);
                futex_wake(t->done);
            }
            ended.clear();
            if (active.empty()) continue;
            const int wait_ms = poll_wait(active);
            {
                std::lock_guard lock(loop_mutex);
                if (!queued.empty() || quitting) continue;
                polling = true;
            }
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
            std::lock_guard lock(loop_mutex);
            polling = false;
        }
    }

    // How long the loop may wait for its sockets: a second, or until the earliest time a transfer must
    // be looked at again, whichever comes first; libcurl shortens it further for timers of its own.
    static int poll_wait(const std::vector<Transfer*>& active) {
        auto wait = std::chrono::milliseconds(1000);
        const auto now = Clock::now();
        for (const Transfer* t : active) {
            if (*t->look_by - now < wait)
                wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(*t->look_by - now),
                                std::chrono::milliseconds(1));
        }
        return static_cast<int>(wait.count());
    }

    // The caller sleeps in the kernel at once rather than through std::atomic::wait, whose spin before
    // sleeping costs CPU on every request while the loop still has the transfer (CPU that
    // bench/tls_round_bench counts). The kernel reads the atomic as the plain 32-bit word it wraps.
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                      alignof(std::atomic<uint32_t>) == alignof(uint32_t) &&
                      std::atomic<uint32_t>::is_always_lock_free,
                  "a futex word is a plain, aligned 32-bit integer");
    static void futex_wait(std::atomic<uint32_t>& word) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }

    static void futex_wake(std::atomic<uint32_t>& word) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
};

namespace {

// Hands every TLS connection the shared trust roots in place of a store of its own.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void* user) {
    const auto* shared = static_cast<const HttpClient::Shared*>(user);
    const auto store = trust_stores().get(shared->trust.first, shared->trust.second);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store.get());
    return CURLE_OK;
}

}  // namespace

const Endpoints& HttpClient::endpoints() const {
    return shared_->options.endpoints;
}
const ClientOptions& HttpClient::options() const {
    return shared_->options;
}

std::string Endpoints::of(const Address& address) const {
    auto it = moved_.find(address.name);
    return it == moved_.end() ? std::string(address.url) : it->second;
}

Endpoints& Endpoints::set(std::string_view name, std::string url) {
    moved_.insert_or_assign(std::string(name), std::move(url));
    return *this;
}

Result<HttpClient> http_client() {
    return http_client(default_client_options());
}

Result<HttpClient> http_client(const ClientOptions& options) {
    global_init();
    auto shared = std::make_shared<HttpClient::Shared>();
    shared->options = options;
    shared->trust = trust_sources(options);
    shared->share = curl_share_init();
    shared->multi = curl_multi_init();
    if (!shared->share || !shared->multi) return fail("couldn't set up the HTTP client: out of memory");
    // Room for idle connections to every service a round talks to.
    curl_multi_setopt(shared->multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    auto* raw = shared.get();
    curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw);
    curl_share_setopt(
        raw->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<HttpClient::Shared*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        raw->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
            static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
        });
    const CURLSHcode rc = curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK)
        return fail(fmt::format("couldn't set up the HTTP client: {}", curl_share_strerror(rc)));
    return HttpClient(std::move(shared));
}

ClientOptions default_client_options() {
    std::lock_guard lock(defaults_mutex());
    return defaults();
}

void set_default_client_options(ClientOptions options) {
    std::lock_guard lock(defaults_mutex());
    defaults() = std::move(options);
}

std::string form_encode(const Pairs& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if (text::is_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        encode(out, k);
        out += '=';
        encode(out, v);
    }
    return out;
}

std::string append_query(std::string url, const Pairs& pairs) {
    if (pairs.empty()) return url;
    const size_t hash = url.find('#');
    std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    if (hash != std::string::npos) url.erase(hash);
    const size_t q = url.find('?');
    if (q == std::string::npos)
        url += '?';
    else if (q + 1 != url.size() && url.back() != '&')
        url += '&';
    return url + form_encode(pairs) + fragment;
}

Destination destination_of(std::string_view address) {
    Destination out;
    if (auto parts = parse_url(std::string(address))) {
        out.plain_http = parts->scheme == "http";
        out.host = parts->host;
        return out;
    }
    // The scheme as libcurl reads it: a letter, then letters, digits, '+', '-' or '.', up to a ':'.
    size_t end = 0;
    while (end < address.size() && (text::is_alnum(address[end]) || address[end] == '+' ||
                                    address[end] == '-' || address[end] == '.'))
        ++end;
    out.plain_http = end < address.size() && address[end] == ':' && iequals(address.substr(0, end), "http");
    return out;
}

namespace {

// The IPv4 address an IPv6 one maps (::ffff:a.b.c.d), which a dual-stack socket reaches as that address.
std::optional<std::array<unsigned char, 4>> mapped_ipv4(const unsigned char (&v6)[16]) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(kMapped), std::end(kMapped), v6)) return std::nullopt;
    return std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]};
}

// "localhost" and the names under it, in any case and with final dots: this machine's, whatever a
// resolver elsewhere would make of them.
bool is_localhost_name(std::string_view host) {
    std::string name = lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name == "localhost" || name.ends_with(".localhost");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (is_localhost_name(host)) return true;
    std::string name = lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Every way the C library reads an IPv4 address ("127.1", "0x7f.0.0.1", "2130706433"), and nothing
    // after it: inet_aton would take "127.0.0.1 x" too.
    in_addr v4{};
    if (!name.empty() && name.find_first_not_of("0123456789abcdefx.") == std::string::npos &&
        inet_aton(name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    // A zone ("::1%lo") picks an interface, not another machine.
    if (const size_t zone = name.find('%'); zone != std::string::npos) name.erase(zone);
    unsigned char address[16];
    if (inet_pton(AF_INET6, name.c_str(), address) != 1) return false;
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(std::begin(address), std::end(address), std::begin(kLoopback6))) return true;
    const auto v4_mapped = mapped_ipv4(address);
    return v4_mapped && (*v4_mapped)[0] == 127;
}

namespace {

// Full stops that IDNA reads as '.': ideographic, full-width and half-width ideographic.
constexpr std::string_view kWideDots[] = {"\u3002", "\uff0e", "\uff61"};

// A `no_proxy` list read once: "*", its address ranges and its names in their lower-case ASCII form. The
// conversion of every Unicode name costs far more than a request, so the client keeps the list read for
// as long as the environment's text stays the same (`environment_no_proxy`).
class NoProxyList {
public:
    explicit NoProxyList(std::string_view list) {
        everything_ = text::trim(list) == "*";
        size_t at = 0;
        while (at < list.size()) {
            const size_t end = list.find_first_of(", \t", at);
            const std::string_view entry =
                list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            at = end == std::string_view::npos ? list.size() : end + 1;
            if (!entry.empty() && !add_range(entry)) add_name(entry);
        }
    }

    bool exempts(std::string_view host) const {
        if (host.empty()) return false;
        if (everything_) return true;
        std::string name = network::ascii_host(host).value_or(std::string(host));
        if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
            return in_ranges(AF_INET6, name.substr(1, name.size() - 2));
        if (is_address(AF_INET, name)) return in_ranges(AF_INET, name);
        if (is_address(AF_INET6, name)) return in_ranges(AF_INET6, name);
        if (!name.empty() && name.back() == '.') name.pop_back();
        name = text::ascii_lower(name);
        // The name and each domain it lies in, as long as some entry is that long.
        std::string_view rest = name;
        for (;;) {
            if (rest.size() <= longest_ && names_.find(rest) != names_.end()) return true;
            const size_t dot = rest.find('.');
            if (dot == std::string_view::npos) return false;
            rest.remove_prefix(dot + 1);
        }
    }

private:
    struct Range {
        int family = AF_INET;
        std::array<unsigned char, 16> bytes{};
        int bits = 0;
    };

    static bool is_address(int family, const std::string& text) {
        unsigned char bytes[16];
        return inet_pton(family, text.c_str(), bytes) == 1;
    }

    // "address" or "address/bits", an IPv6 address in brackets or not; false for any other entry.
    bool add_range(std::string_view entry) {
        std::string_view address = entry;
        std::optional<std::string_view> prefix;
        if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
            address = entry.substr(0, slash);
            prefix = entry.substr(slash + 1);
        }
        const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
        if (bracketed) address = address.substr(1, address.size() - 2);
        Range range;
        const std::string text(address);
        if (!bracketed && inet_pton(AF_INET, text.c_str(), range.bytes.data()) == 1) {
            range.family = AF_INET;
        } else if (inet_pton(AF_INET6, text.c_str(), range.bytes.data()) == 1) {
            range.family = AF_INET6;
        } else {
            return false;
        }
        const int all = range.family == AF_INET ? 32 : 128;
        range.bits = all;
        if (prefix) {
            const auto bits = network::parse_port(*prefix);
            // A range longer than the address matches nothing; "/0" is the address alone, as libcurl has it.
            if (!bits || *bits > all) return true;
            if (*bits > 0) range.bits = *bits;
        }
        ranges_.push_back(range);
        return true;
    }

    void add_name(std::string_view entry) {
        // "example.com" and ".example.com" both cover example.com and every name below it; a wide full
        // stop at either end is read as '.', as it is anywhere else in a name.
        const auto drop_dot = [&](bool at_end) {
            if (entry.empty()) return;
            if ((at_end ? entry.back() : entry.front()) == '.') {
                at_end ? entry.remove_suffix(1) : entry.remove_prefix(1);
                return;
            }
            for (const std::string_view dot : kWideDots) {
                if (at_end ? entry.ends_with(dot) : entry.starts_with(dot)) {
                    at_end ? entry.remove_suffix(dot.size()) : entry.remove_prefix(dot.size());
                    return;
                }
            }
        };
        drop_dot(true);
        drop_dot(false);
        if (entry.empty()) return;
        // A name is compared in the one ASCII form hosts are sent by, whichever form it was written in.
        const auto ascii = network::ascii_host(entry);
        if (!ascii || ascii->empty()) return;
        longest_ = std::max(longest_, ascii->size());
        names_.insert(text::ascii_lower(*ascii));
    }

    // An IPv4 address and its IPv4-mapped IPv6 form (::ffff:a.b.c.d) reach the same machine: a range
    // written in either form covers both.
    bool in_ranges(int family, const std::string& address) const {
        unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (inet_pton(family, address.c_str(), family == AF_INET ? v6 + 12 : v6) != 1) return false;
        const auto v4 = mapped_ipv4(v6);
        const auto covers = [](const Range& r, const unsigned char* have) {
            for (int i = 0; i < r.bits; ++i) {
                const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
                if ((r.bytes[i / 8] & mask) != (have[i / 8] & mask)) return false;
            }
            return true;
        };
        return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
            if (r.family == AF_INET6) return covers(r, v6);
            return v4 && covers(r, v4->data());
        });
    }

    bool everything_ = false;
    std::vector<Range> ranges_;
    std::set<std::string, std::less<>> names_;
    size_t longest_ = 0;
};

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    return NoProxyList(list).exempts(host);
}

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post(std::string url) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

Request& Request::header(std::string name, std::string value) {
    std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
    headers.push_back({std::move(name), std::move(value), false});
    return *this;
}

Request& Request::credential_header(std::string name, std::string value) {
    header(std::move(name), std::move(value));
    headers.back().credential = true;
    return *this;
}

Request& Request::bearer(std::string_view token) {
    return credential_header("Authorization", fmt::format("Bearer {}", token));
}

Request& Request::json(const Value& value) {
    // Replacing invalid UTF-8 keeps dump() from throwing; such text never came from a valid reply anyway.
    body = value.dump(-1, ' ', false, Value::error_handler_t::replace);
    content_type = "application/json";
    return *this;
}

Request& Request::form(const Pairs& fields, bool carries_credential) {
    body = form_encode(fields);
    content_type = "application/x-www-form-urlencoded";
    body_carries_credential = carries_credential;
    return *this;
}

Request& Request::query(const Pairs& pairs) {
    url = append_query(std::move(url), pairs);
    return *this;
}

bool Request::carries_credentials() const {
    return (body && body_carries_credential) ||
           std::any_of(headers.begin(), headers.end(), [](const Header& h) { return h.credential; });
}

const Header* Request::find_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h;
    return nullptr;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

namespace {

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A reply body nobody reads is still read to its end, and dropped, when it is this small and its length
// is known: libcurl keeps the connection only after a complete reply, and a new TLS connection costs
// far more than a few kilobytes. Anything larger, or of unknown length, ends the transfer at the head.
constexpr size_t kMaxDrainedBody = 64u << 10;
// What such a body may take after the head; one that dawdles is cut off with its connection.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

struct Hop {
    BodyMode mode = BodyMode::Success;
    size_t max_body = 0;
    bool no_body = false;  // a HEAD request
    long status = 0;
    bool head_done = false;
    bool stopped_at_head = false;
    bool draining = false;  // the head is all that counts; the short body after it is being dropped
    Clock::time_point drain_until = Clock::time_point::max();  // while draining
    bool body_too_large = false;
    bool body_timed_out = false;
    Pairs headers;
    std::string body;
    Clock::time_point head_at;
    std::stop_token stop;                // the sending thread's runtime
    const BodyStream* stream = nullptr;  // where a 2xx body goes instead of `body`
    uint64_t streamed = 0;               // of it so far

    // Spent waiting for a free look-up slot.
    Clock::duration lookup_wait{};
};

// A Content-Length value when it is one plain number (of at most 19 digits, which a uint64_t holds).
std::optional<uint64_t> length_value(const std::string& value) {
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(value);
}

// The length the head declares, when it is one plain number.
std::optional<uint64_t> declared_length(const Hop& hop) {
    for (const auto& [name, value] : hop.headers)
        if (name == "content-length") return length_value(value);
    return std::nullopt;
}

// Whether the body after a finished head is known to be at most kMaxDrainedBody: none at all, or a
// Content-Length within it.
bool short_known_body(const Hop& hop) {
    if (hop.no_body || hop.status == 204 || hop.status == 304) return true;
    bool known = false;
    for (const auto& [name, value] : hop.headers) {
        if (name == "transfer-encoding") return false;
        if (name != "content-length") continue;
        const auto length = length_value(value);
        if (!length || *length > kMaxDrainedBody) return false;
        known = true;
    }
    return known;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.substr(0, 5) == "HTTP/") {
        // A new response head: an interim 1xx or the final one.
        const size_t sp = line.find(' ');
        hop->status =
            sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        hop->headers.clear();
        return len;
    }
    if (line.empty()) {
        if (hop->status >= 200) {
            hop->head_done = true;
            hop->head_at = Clock::now();
            const bool read_body = hop->mode == BodyMode::Success && hop->status >= 200 && hop->status <= 299;
            if (!read_body) {
                // Everything needed is in. A short body is read past so the connection stays; the rest
                // of any other reply is dropped unread, with its connection.
                if (short_known_body(*hop)) {
                    hop->draining = true;
                    hop->drain_until = hop->head_at + kDrainTime;
                    return len;
                }
                hop->stopped_at_head = true;
                return 0;
            }
            // A streamed body declared longer than its cap isn't started.
            if (hop->stream) {
                const auto declared = declared_length(*hop);
                if (declared && *declared > hop->stream->max_bytes) {
                    hop->body_too_large = true;
                    return 0;
                }
            }
        }
        return len;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        hop->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    if (hop->draining) return len;
    if (hop->stream) {
        if (hop->streamed + len > hop->stream->max_bytes) {
            hop->body_too_large = true;
            return 0;
        }
        if (!hop->stream->write || !hop->stream->write(std::string_view(data, len))) return 0;
        hop->streamed += len;
        return len;
    }
    if (hop->body.size() + len > hop->max_body) {
        hop->body_too_large = true;
        return 0;
    }
    hop->body.append(data, len);
    return len;
}

// Runs on the client's loop: the stop that counts is the sending thread's.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* hop = static_cast<const Hop*>(user);
    if (hop->stop.stop_requested()) return 1;
    return hop->draining && Clock::now() >= hop->drain_until ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

// The environment's `no_proxy` (or `NO_PROXY`) list, read again only when its text changed: every
// request of every thread asks for it. None when neither is set.
std::shared_ptr<const NoProxyList> environment_no_proxy() {
    const char* value = std::getenv("no_proxy");
    if (!value) value = std::getenv("NO_PROXY");
    if (!value) return nullptr;
    struct Read {
        std::mutex mutex;
        std::string text;
        std::shared_ptr<const NoProxyList> list;
    };
    static Read* const read = new Read;  // outlives every client
    const std::string_view text(value);
    std::lock_guard lock(read->mutex);
    // Read under the lock: threads that find the list changed at once wait for one reading of it.
    if (!read->list || read->text != text) {
        read->list = std::make_shared<const NoProxyList>(text);
        read->text = text;
    }
    return read->list;
}

// The proxy that the environment names for this address, as libcurl reads it (`https_proxy`,
// `HTTPS_PROXY`, `http_proxy`, then `all_proxy`, `ALL_PROXY`; `no_proxy` or `NO_PROXY` exempts hosts);
// empty for none, and always for a loopback host. The client decides it here and hands libcurl the result, so
// that it knows which name to look up.
std::string proxy_for(const UrlParts& target) {
    // This machine is reached directly: a proxy would see the request, and a plain http one its
    // credentials too.
    if (is_loopback_host(target.host)) return {};
    if (const auto exempt = environment_no_proxy(); exempt && exempt->exempts(target.host)) return {};
    const std::string name = target.scheme + "_proxy";
    auto proxy = environment(name);
    // Only the lower-case http_proxy counts: in a CGI program HTTP_PROXY is set by the request.
    if (!proxy && target.scheme == "https") proxy = environment("HTTPS_PROXY");
    if (!proxy) proxy = environment("all_proxy");
    if (!proxy) proxy = environment("ALL_PROXY");
    return proxy.value_or("");
}

struct ProxyAddress {
    std::string url;  // as libcurl is handed it: its host in ASCII form
    std::string host;
    std::string port;
    bool resolves_target = false;  // socks4:// and socks5:// want the target's address, not its name
};

std::optional<ProxyAddress> proxy_address(const std::string& proxy) {
    const std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    CURLU* u = curl_url();
    std::optional<ProxyAddress> out;
    if (u && curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto host = url_part(u, CURLUPART_HOST);
        auto ascii = ascii_host_of(u);
        auto scheme = url_part(u, CURLUPART_SCHEME);
        auto port = url_part(u, CURLUPART_PORT);
        // The proxy as it was written unless its host had to be converted.
        auto url = ascii && *ascii != *host ? url_part(u, CURLUPART_URL) : proxy;
        if (scheme && ascii && url) {
            const std::string s = lower(*scheme);
            const bool known = s == "http" || s == "https" || s == "socks4" || s == "socks4a" ||
                               s == "socks5" || s == "socks5h";
            // libcurl's default proxy port is 1080, 443 for an HTTPS proxy.
            if (known)
                out = ProxyAddress{*url, lower(*ascii), port.value_or(s == "https" ? "443" : "1080"),
                                   s == "socks4" || s == "socks5"};
        }
    }
    curl_url_cleanup(u);
    return out;
}

// How long the addresses a look-up found are handed out again, and how many names are kept.
constexpr auto kNameLifetime = std::chrono::seconds(60);
constexpr size_t kMaxNames = 256;

// The addresses of a name as a list for CURLOPT_RESOLVE; "" when it has none. `queued` grows by the
// time the look-up waited for a slot.
Failure look_up(HttpClient::Shared& shared, const std::string& name, uint16_t port,
                Clock::time_point deadline, std::string& addresses, Clock::duration& queued) {
    const std::string key = fmt::format("{}:{}", name, port);
    {
        std::lock_guard lock(shared.names_mutex);
        auto it = shared.names.find(key);
        if (it != shared.names.end() && Clock::now() < it->second.second) {
            addresses = it->second.first;
            return Failure::None;
        }
    }
    const network::Lookup lookup = network::resolve(name, port, deadline, runtime::stop_requested);
    queued += lookup.queued;
    switch (lookup.outcome) {
        case network::Lookup::Outcome::Resolved:
            break;
        case network::Lookup::Outcome::Failed:
            return Failure::Unreachable;
        case network::Lookup::Outcome::TimedOut:
        case network::Lookup::Outcome::Busy:
            return runtime::stop_requested() ? Failure::Unreachable : Failure::TimedOut;
    }
    for (const network::Address& a : lookup.addresses) {
        if (!addresses.empty()) addresses += ',';
        const std::string text = network::address_text(a.get());
        addresses += a.storage.ss_family == AF_INET6 ? "[" + text + "]" : text;
    }
    if (addresses.empty()) return Failure::Unreachable;
    std::lock_guard lock(shared.names_mutex);
    const auto now = Clock::now();
    std::erase_if(shared.names, [&](const auto& entry) { return entry.second.second <= now; });
    if (shared.names.size() >= kMaxNames) shared.names.clear();
    shared.names[key] = {addresses, now + kNameLifetime};
    return Failure::None;
}

// Looks the name up within the deadline and hands libcurl the addresses, so that libcurl never runs a
// look-up of its own: its resolver thread is waited for when a transfer ends, which lets a stalled
// nameserver hold a request far past its limit. The look-ups are bounded like the checks' own.
Failure pin_name(HttpClient::Shared& shared, const std::string& host, const std::string& port_text,
                 Clock::time_point deadline, HeaderList& pins, Clock::duration& queued) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (network::is_ip_address(name)) return Failure::None;  // an address needs no look-up
    const auto port = network::parse_port(port_text);
    // The host is in its ASCII form already (`ascii_host_of`).
    if (!port || !network::valid_host_text(name)) return Failure::Unreachable;

    // This machine's names are never asked of a name server, whose answer could send the request, and its
    // credentials, elsewhere: they stand for loopback's two addresses.
    std::string addresses = is_localhost_name(name) ? "127.0.0.1,[::1]" : "";
    if (addresses.empty()) {
        if (Failure f = look_up(shared, name, *port, deadline, addresses, queued); f != Failure::None)
            return f;
    }
    // With and without a trailing dot: libcurl keys its cache by the name as written.
    std::string bare = name;
    while (!bare.empty() && bare.back() == '.') bare.pop_back();
    bool ok = pins.add(fmt::format("{}:{}:{}", bare, *port, addresses));
    if (bare != name) ok = ok && pins.add(fmt::format("{}:{}:{}", name, *port, addresses));
    return ok ? Failure::None : Failure::Unreachable;
}

// A new handle with the options that are the same for every request. They are set once: a handle is
// kept for request after request, and `perform` sets, or clears, all the rest each time.
CURL* new_handle(HttpClient::Shared& shared) {
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    curl_easy_setopt(h, CURLOPT_SHARE, shared.share);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The proxy is decided for each request, and no second reading of the environment by libcurl.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // The proxy's own "200 Connection established" is not the server's reply.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Should libcurl still start a look-up of its own, the transfer doesn't wait for it at its end.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvelo");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl loads no trust roots of its own; every connection gets the shared ones.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &shared);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return h;
}

// One exchange without following redirects, on a handle from `new_handle` that may have served other
// requests before.
Failure perform(CURL* h, HttpClient::Shared& shared, const Request& req, const UrlParts& target,
                Clock::time_point request_deadline, Hop& hop) {
    // A streamed body has no deadline of the whole: each hop's look-up and connection have their own.
    const Clock::time_point deadline =
        hop.stream ? Clock::now() + hop.stream->connect_limit : request_deadline;
    // With a proxy only the proxy's name is looked up here; the target's is the proxy's business.
    std::string proxy = proxy_for(target);
    HeaderList pins;
    if (proxy.empty()) {
        if (Failure f = pin_name(shared, target.host, target.port, deadline, pins, hop.lookup_wait);
            f != Failure::None)
            return f;
    } else {
        const auto address = proxy_address(proxy);
        if (!address) return Failure::Unreachable;
        proxy = address->url;
        if (Failure f = pin_name(shared, address->host, address->port, deadline, pins, hop.lookup_wait);
            f != Failure::None)
            return f;
        if (address->resolves_target) {
            if (Failure f = pin_name(shared, target.host, target.port, deadline, pins, hop.lookup_wait);
                f != Failure::None)
                return f;
        }
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return Failure::TimedOut;

    HeaderList headers;
    bool ok = true;
    for (const auto& hd : req.headers) {
        // "Name;" is libcurl's way to send an empty value; "Name:" would remove the header.
        ok = ok && headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // libcurl's own additions: no Accept: */* where none was asked for, never Expect: 100-continue,
    // and a Content-Type only for the body actually sent.
    if (!req.find_header("Accept")) ok = ok && headers.add("Accept:");
    ok = ok && headers.add("Expect:");
    if (!req.find_header("Content-Type")) {
        ok = ok && headers.add(req.body && !req.content_type.empty() ? "Content-Type: " + req.content_type
                                                                     : "Content-Type:");
    }
    if (!ok) return Failure::Unreachable;

    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, pins.list);
    const long remaining_ms = static_cast<long>(std::max<int64_t>(1, remaining.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, hop.stream ? 0L : remaining_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, hop.stream ? remaining_ms : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, hop.stream ? hop.stream->low_speed_bytes : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, hop.stream ? hop.stream->low_speed_secs : 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    hop.no_body = req.method == "HEAD";

    // Nothing of the method and body of a request before: no body (setting the fields makes a POST, so
    // first), no custom method, no HEAD, a plain GET.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" && req.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body || req.method == "POST") {
        const std::string& body = req.body ? *req.body : std::string();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    const CURLcode rc = shared.run(h, hop.stop, hop.drain_until);
    // The lists die with this frame: make sure the handle no longer points at them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    // A body being dropped changes nothing, whether it came whole, broke off or ran out of time.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && hop.stopped_at_head) || hop.draining) {
        if (!hop.head_done) return Failure::Unreachable;
        return Failure::None;
    }
    if (hop.head_done) {
        // The request's time-out, or a streamed body's low speed limit.
        hop.body_timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        return Failure::BodyUnreadable;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return Failure::TimedOut;
    // A connect that the system itself gave up on counts as a time-out too.
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return os_errno == ETIMEDOUT ? Failure::TimedOut : Failure::Unreachable;
}

}  // namespace

namespace {

Response send_request(const HttpClient& client, const Request& request, BodyMode mode,
                      const BodyStream* stream) {
    Response out;
    const auto start = Clock::now();
    auto& shared = client.shared();
    const auto deadline = stream ? Clock::time_point::max() : start + shared.options.timeout;

    auto failed = [&](Failure f) {
        out.failure = f;
        out.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        return out;
    };

    for (const auto& h : request.headers)
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) return failed(Failure::Unreachable);
    auto target = parse_url(request.url);
    if (!target) return failed(Failure::Unreachable);

    const bool credentialed = request.carries_credentials();
    const UrlParts first = *target;
    Request current = request;

    CURL* h = shared.take();
    if (!h) h = new_handle(shared);
    if (!h) return failed(Failure::Unreachable);
    struct Giveback {
        HttpClient::Shared& shared;
        CURL* h;
        ~Giveback() { shared.give_back(h); }
    } giveback{shared, h};

    for (int hop_no = 0;; ++hop_no) {
        if (Clock::now() >= deadline) return failed(Failure::TimedOut);

        Hop hop;
        hop.mode = mode;
        hop.max_body = shared.options.max_body;
        hop.stop = runtime::current_stop_token();
        hop.stream = stream;
        const Failure f = perform(h, shared, current, *target, deadline, hop);
        out.lookup_wait += std::chrono::duration_cast<std::chrono::microseconds>(hop.lookup_wait);
        if (f == Failure::Unreachable || f == Failure::TimedOut) return failed(f);

        out.status = hop.status;
        out.url = target->url;
        if (f == Failure::BodyUnreadable) {
            out.headers = std::move(hop.headers);
            out.body_too_large = hop.body_too_large;
            out.body_timed_out = hop.body_timed_out;
            return failed(f);
        }

        const auto location = [&]() -> std::optional<std::string> {
            for (const auto& [k, v] : hop.headers)
                if (k == "location") return v;
            return std::nullopt;
        }();
        if (is_followed_redirect(hop.status) && location) {
            const auto refused = [&] {
                out.redirect_refused = true;
                return failed(Failure::Unreachable);
            };
            if (hop_no >= max_redirects) return refused();
            auto next = resolve(target->url, *location);
            if (!next) return refused();
            if (credentialed && target->scheme == "https" && next->scheme == "http") return refused();
            if (request.redirect_allowed && !request.redirect_allowed(next->url)) return refused();
            if (!same_origin(first, *next)) {
                std::erase_if(current.headers, [](const Header& hd) { return hd.credential; });
                if (current.body_carries_credential) {
                    current.body.reset();
                    current.body_carries_credential = false;
                }
            }
            const bool to_get = (hop.status == 303 && current.method != "HEAD") ||
                                ((hop.status == 301 || hop.status == 302) && current.method == "POST");
            if (to_get) {
                current.method = "GET";
                current.body.reset();
                current.content_type.clear();
                std::erase_if(current.headers,
                              [](const Header& hd) { return iequals(hd.name, "Content-Type"); });
            }
            target = std::move(next);
            continue;
        }

        out.headers = std::move(hop.headers);
        out.body = std::move(hop.body);
        const auto end = mode == BodyMode::HeadOnly && hop.head_done ? hop.head_at : Clock::now();
        out.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
        return out;
    }
}

}  // namespace

Response send(const HttpClient& client, const Request& request, BodyMode mode) {
    return send_request(client, request, mode, nullptr);
}

Response send(const HttpClient& client, const Request& request, const BodyStream& stream) {
    return send_request(client, request, BodyMode::Success, &stream);
}

std::string unreachable_text(std::string_view name) {
    return fmt::format("{} unreachable", name);
}
std::string unexpected_text(std::string_view name) {
    return fmt::format("unexpected {} response", name);
}

std::string status_text(long status, std::string_view name) {
    switch (status) {
        case 401:
            return fmt::format("{} rejected the credentials", name);
        case 403:
            return fmt::format("the {} credentials aren't allowed to read that", name);
        case 404:
            return fmt::format("{} doesn't know that, it may have been deleted", name);
        case 429:
            return fmt::format("{} is rate limiting tarvelo", name);
        default:
            return fmt::format("{} API {}", name, status);
    }
}

Cause status_cause(long status) {
    switch (status) {
        case 401:
            return Cause::Rejected;
        case 403:
            return Cause::Forbidden;
        case 404:
            return Cause::NotFound;
        case 429:
            return Cause::RateLimited;
        default:
            return Cause::HttpStatus;
    }
}

Result<std::string> reply_body(Response r, std::string_view name, const StatusWording& wording) {
    switch (r.failure) {
        case Failure::Unreachable:
            return fail(Cause::Unreachable, unreachable_text(name));
        case Failure::TimedOut:
            return fail(Cause::TimedOut, unreachable_text(name));
        case Failure::BodyUnreadable:
            return fail(Cause::Unreadable, unexpected_text(name), r.status);
        case Failure::None:
            break;
    }
    if (r.status < 200 || r.status > 299) {
        std::string text = wording ? wording(r.status) : std::string();
        if (text.empty()) text = status_text(r.status, name);
        return fail(status_cause(r.status), std::move(text), r.status);
    }
    return std::move(r.body);
}

Result<std::string> send_for_body(const HttpClient& client, Request request, std::string_view name,
                                  const StatusWording& wording) {
    request.header("Accept", "application/json");
    return reply_body(send(client, request, BodyMode::Success), name, wording);
}

Request authorised_get(std::string url, std::string_view token, const Pairs& query) {
    Request r = Request::get(append_query(std::move(url), query));
    r.bearer(token);
    return r;
}

std::optional<uint64_t> param_u64(const Extras& extras, std::string_view key) {
    if (!extras.is_object()) return std::nullopt;
    auto it = extras.find(key);
    if (it == extras.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> param_str(const Extras& extras, std::string_view key) {
    if (!extras.is_object()) return std::nullopt;
    auto it = extras.find(key);
    if (it == extras.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (text::is_blank(s)) return std::nullopt;
    return s;
}

Result<std::string> require_param(const Extras& extras, std::string_view key) {
    if (auto s = param_str(extras, key)) return std::move(*s);
    return fail(Cause::Configuration, fmt::format("{} is missing", key));
}

std::string unknown_provider(std::string_view kind) {
    return fmt::format("unknown provider {}", kind);
}

}  // namespace tarvelo::providers
