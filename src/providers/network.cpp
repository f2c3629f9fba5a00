#include "providers/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <idn2.h>

#include "core/text.hpp"

namespace tarvelo::network {
namespace {

// One look-up thread and what it found, shared by every check that waits for the same name. Guarded
// by the slots' mutex; whoever finishes last frees it.
struct Flight {
    std::condition_variable done_signal;
    bool done = false;
    size_t waiters = 0;      // checks still waiting for it
    bool abandoned = false;  // every check gave up on it; counted in Slots::abandoned
    bool listed = false;     // of a name of the hosts file; counted in Slots::listed
    Clock::time_point started;
    Lookup result;  // with port 0
};

// Look-up threads still running, and how many of them were given up on. Every running thread holds a
// slot, so the given-up ones can never outnumber the bound, however many checks start at once; only a
// name of the hosts file may start beyond it, and only while fewer than `max_listed_lookups_beyond` of
// those run, as the C library may read the file otherwise and ask a dead nameserver after all.
// A name has at most one thread: a check of a name already being looked up waits for that look-up.
// Never destroyed: an abandoned thread may finish after the program's statics are gone.
struct Slots {
    std::mutex mutex;
    std::condition_variable freed;
    size_t running = 0;
    size_t abandoned = 0;
    size_t waiting = 0;                                      // look-ups waiting for a slot
    size_t listed = 0;                                       // running look-ups of hosts-file names
    std::map<std::string, std::shared_ptr<Flight>> flights;  // by folded name, while their thread runs
    // Names whose last look-up was given up on: most likely dead ones, so they may not take the last
    // few slots, which stay free for names that answer. A name leaves when a look-up of it answers in
    // time, or as the one given up on longest ago when the list is full.
    std::map<std::string, uint64_t> dead;  // folded name, when given up on (a count)
    uint64_t given_up = 0;
};

constexpr size_t kReservedSlots = 4;
constexpr size_t kMaxDeadNames = 1024;

Slots& slots() {
    static Slots* const s = new Slots;
    return *s;
}

// How long one wait lasts when a stop flag must be watched.
constexpr milliseconds stop_poll{50};

Clock::time_point next_wake(Clock::time_point deadline, bool (*stopped)()) {
    if (!stopped) return deadline;
    return std::min(deadline, Clock::now() + stop_poll);
}

std::vector<Address> collect(const addrinfo* list) {
    std::vector<Address> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    return out;
}

// The C locale, for the C library's look-ups: its files reader compares names by the calling thread's
// case rules, and under Turkish ones an upper-case I is no i, so a name the hosts file lists on two lines
// spelled with I and i would get only one line's addresses.
locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Puts the calling thread under the C locale while it lives, then back under the one it had.
class InCLocale {
public:
    InCLocale() : before_(c_locale() ? uselocale(c_locale()) : nullptr) {}
    ~InCLocale() {
        if (before_) uselocale(before_);
    }
    InCLocale(const InCLocale&) = delete;
    InCLocale& operator=(const InCLocale&) = delete;

private:
    locale_t before_;
};

Lookup run_getaddrinfo(const std::string& host, uint16_t port, int flags) {
    const InCLocale c;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // each address once, not once per socket type
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    Lookup out;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
    out.outcome = Lookup::Outcome::Resolved;
    out.addresses = collect(list);
    freeaddrinfo(list);
    return out;
}

void set_port(Address& a, uint16_t port) {
    if (a.storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    else if (a.storage.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
}

// Which names the hosts file holds, and whether the system resolver reads it before anything else. It
// tells which look-ups should not stall on a nameserver, so that a few of them at a time need not wait
// for a slot behind look-ups that a dead one holds, and which names written with their final dot are a
// name of the file. Names are compared by ASCII's case rules, as the look-up itself compares them
// (`run_getaddrinfo`). The answer is always getaddrinfo's, whose reading of the files (address order, a
// file changed a moment ago) this one need not match.
class HostsFile {
public:
    struct Entry {
        bool listed = false;      // the file holds the name
        bool read_first = false;  // and the resolver answers from it before asking a nameserver
    };

    // What the file holds of `name` (as `text::ascii_lower` gives it).
    Entry find(const std::string& name) {
        std::lock_guard lock(mutex_);
        refresh();
        const bool listed = names_.find(name) != names_.end();
        return {listed, listed && files_first_};
    }

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        timespec changed{};  // a file rewritten in place with its old mtime put back still changes this
        bool operator==(const Stamp& o) const {
            const auto same = [](const timespec& a, const timespec& b) {
                return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
            };
            return device == o.device && inode == o.inode && size == o.size && same(modified, o.modified) &&
                   same(changed, o.changed);
        }
    };

    static Stamp stamp_of(const char* path) {
        struct stat st {};
        if (::stat(path, &st) != 0) return {};
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }

    static std::string read(const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // White space as the C library's files reader takes it.
    static constexpr const char* blanks = " \t\r\f\v";

    static std::vector<std::string_view> words_of(std::string_view line) {
        std::vector<std::string_view> words;
        for (;;) {
            const size_t start = line.find_first_not_of(blanks);
            if (start == std::string_view::npos) return words;
            line.remove_prefix(start);
            const size_t stop = std::min(line.find_first_of(blanks), line.size());
            words.push_back(line.substr(0, stop));
            line.remove_prefix(stop);
        }
    }

    // Calls `each` with every line, cut at a NUL (where a C string ends) and without its comment.
    template <class F>
    static void for_each_line(std::string_view file, F each) {
        while (!file.empty()) {
            const size_t end = std::min(file.find('\n'), file.size());
            std::string_view line = file.substr(0, end);
            file.remove_prefix(std::min(end + 1, file.size()));
            line = line.substr(0, line.find('\0'));
            each(line.substr(0, line.find('#')));
        }
    }

    // Whether every "hosts:" line names the file first, with no action after it that could go on
    // past a name found there.
    static bool reads_files_first(std::string_view file) {
        bool seen = false;
        bool first = true;
        for_each_line(file, [&](std::string_view line) {
            const size_t start = std::min(line.find_first_not_of(blanks), line.size());
            line.remove_prefix(start);
            const size_t end = std::min(line.find_first_of(" \t\r\f\v:"), line.size());
            if (!text::iequals(line.substr(0, end), "hosts")) return;
            seen = true;
            const auto services = words_of(line.substr(std::min(end + 1, line.size())));
            first = first && end < line.size() && line[end] == ':' && !services.empty() &&
                    services[0] == "files" && (services.size() == 1 || services[1].front() != '[');
        });
        return seen && first;
    }

    void refresh() {
        const Stamp switch_stamp = stamp_of(switch_path);
        const Stamp hosts_stamp = stamp_of(hosts_path);
        if (loaded_ && switch_stamp == switch_stamp_ && hosts_stamp == hosts_stamp_) return;
        loaded_ = true;
        switch_stamp_ = switch_stamp;
        hosts_stamp_ = hosts_stamp;
        names_.clear();
        files_first_ = switch_stamp.size >= 0 && reads_files_first(read(switch_path));
        if (hosts_stamp.size < 0) return;
        for_each_line(read(hosts_path), [&](std::string_view line) {
            const auto words = words_of(line);
            if (words.size() < 2) return;
            // A line whose address the C library may read differently, or not at all, names nothing.
            const std::string address(words[0]);
            unsigned char bytes[sizeof(in6_addr)];
            if (inet_pton(AF_INET6, address.c_str(), bytes) != 1 &&
                inet_pton(AF_INET, address.c_str(), bytes) != 1)
                return;
            for (size_t i = 1; i < words.size(); ++i) names_.insert(text::ascii_lower(words[i]));
        });
    }

    static constexpr const char* switch_path = "/etc/nsswitch.conf";
    static constexpr const char* hosts_path = "/etc/hosts";
    std::mutex mutex_;
    bool loaded_ = false;
    Stamp switch_stamp_;
    Stamp hosts_stamp_;
    bool files_first_ = false;
    std::set<std::string> names_;  // by `text::ascii_lower`
};

HostsFile& hosts_file() {
    static HostsFile* const file = new HostsFile;  // outlives every check
    return *file;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Whole milliseconds since `start`, without the time spent waiting for a look-up slot.
std::string floor_ms(Clock::time_point start, Clock::duration queued) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - start - queued).count());
}

}  // namespace

std::optional<uint16_t> port_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<uint16_t> parse_port(std::string_view text) {
    return port_number(text::trim(text));
}

std::string address_text(const sockaddr* address) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

std::string describe_addresses(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (texts.size() == 1) return texts[0];
    if (texts.size() == 2) return texts[0] + ", " + texts[1];
    if (texts.empty()) return {};
    return fmt::format("{}, {} and {} more", texts[0], texts[1], texts.size() - 2);
}

size_t abandoned_lookups() {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    return s.abandoned;
}

size_t lookups_waiting() {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    return s.waiting;
}

// Other bytes of no UTF-8 sequence are left to the name's conversion, which refuses them.
bool valid_host_text(std::string_view host) {
    return !text::has_control(host);
}

std::optional<std::string> ascii_host(std::string_view host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(host);
    // The C call would read up to a NUL, and convert a shorter name than this one.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(host);
    const auto lookup = [&](int flags) -> std::optional<std::string> {
        uint8_t* out = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &out, flags);
        const std::unique_ptr<uint8_t, void (*)(void*)> owned(out, idn2_free);
        if (rc != IDN2_OK || !out) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(out));
    };
    if (auto name = lookup(IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL)) return name;
    return lookup(IDN2_TRANSITIONAL);
}

std::optional<std::string> checked_host(std::string_view host) {
    return valid_host_text(host) ? ascii_host(host) : std::nullopt;
}

bool is_ip_address(std::string_view host) {
    if (host.find('\0') != std::string_view::npos) return false;
    const std::string text(host);
    in6_addr probe;
    return inet_pton(AF_INET, text.c_str(), &probe) == 1 || inet_pton(AF_INET6, text.c_str(), &probe) == 1;
}

Lookup resolve(const std::string& host, uint16_t port, Clock::time_point deadline, bool (*stopped)()) {
    if (is_ip_address(host)) return run_getaddrinfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
    // One look-up, one slot and one place in the dead list for every spelling the resolver reads alike.
    std::string key = text::ascii_lower(host);
    std::string asked = host;
    HostsFile::Entry entry = hosts_file().find(key);
    // A name of the file written with its final dot is that name: the C library compares the file's
    // names as written, and would ask a nameserver for it instead.
    if (!entry.listed && key.size() > 1 && key.back() == '.') {
        if (const HostsFile::Entry bare = hosts_file().find(key.substr(0, key.size() - 1)); bare.listed) {
            entry = bare;
            key.pop_back();
            asked.pop_back();
        }
    }
    // The C library should answer such a name from the file, without a nameserver.
    const bool listed = entry.read_first;

    // getaddrinfo can't be cancelled: it runs on its own thread, and a check that runs out of time
    // leaves it behind. Threads are bounded so that a dead resolver can't pile them up: a look-up waits
    // for a free slot within its own limit, also while every slot is held by an abandoned one, since
    // those end when the resolver answers or gives up and the name may well be one that resolves.
    const auto called = Clock::now();
    Slots& s = slots();
    std::unique_lock lock(s.mutex);
    std::shared_ptr<Flight> flight;
    ++s.waiting;
    for (;;) {
        if (auto it = s.flights.find(key); it != s.flights.end()) {
            flight = it->second;
            break;
        }
        const size_t bound = max_abandoned_lookups - (s.dead.count(key) ? kReservedSlots : 0);
        if (s.running < bound || (listed && s.listed < max_listed_lookups_beyond)) break;
        if ((stopped && stopped()) || Clock::now() >= deadline) {
            --s.waiting;
            return Lookup{Lookup::Outcome::Busy, {}, Clock::now() - called};
        }
        s.freed.wait_until(lock, next_wake(deadline, stopped));
    }
    --s.waiting;
    if (!flight) {
        ++s.running;
        flight = std::make_shared<Flight>();
        flight->started = Clock::now();
        flight->listed = listed;
        if (listed) ++s.listed;
        s.flights.emplace(key, flight);
        // Checks of the same name that wait for a slot join this look-up instead.
        if (s.waiting > 0) s.freed.notify_all();
        lock.unlock();
        try {
            std::thread([flight, asked, key] {
                Lookup result;
                try {
                    result = run_getaddrinfo(asked, 0, AI_NUMERICSERV);
                } catch (...) {  // out of memory: report a failed look-up rather than end the program
                    result = Lookup{};
                }
                Slots& s = slots();
                std::lock_guard lock(s.mutex);
                flight->result = std::move(result);
                flight->done = true;
                --s.running;
                if (flight->listed) --s.listed;
                if (flight->abandoned) --s.abandoned;
                if (flight->waiters > 0) s.dead.erase(key);
                if (auto it = s.flights.find(key); it != s.flights.end() && it->second == flight)
                    s.flights.erase(it);
                flight->done_signal.notify_all();
                s.freed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            lock.lock();
            --s.running;
            if (flight->listed) --s.listed;
            s.flights.erase(key);
            flight->done = true;  // checks that joined meanwhile see the failed look-up
            flight->done_signal.notify_all();
            s.freed.notify_all();
            return Lookup{};
        }
        lock.lock();
    } else if (flight->abandoned) {
        flight->abandoned = false;
        --s.abandoned;
    }
    ++flight->waiters;
    // Time spent before the look-up started: the wait for a slot, not the look-up's own.
    const auto queued = std::max(Clock::duration::zero(), flight->started - called);
    while (!flight->done) {
        if ((stopped && stopped()) || Clock::now() >= deadline) {
            if (--flight->waiters == 0) {
                flight->abandoned = true;
                ++s.abandoned;
                if (s.dead.size() >= kMaxDeadNames && !s.dead.count(key))
                    s.dead.erase(
                        std::min_element(s.dead.begin(), s.dead.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
                s.dead[key] = ++s.given_up;
                // Waiters for a slot learn that this one may stay taken.
                s.freed.notify_all();
            }
            return Lookup{Lookup::Outcome::TimedOut, {}, queued};
        }
        flight->done_signal.wait_until(lock, next_wake(deadline, stopped));
    }
    --flight->waiters;
    Lookup out = flight->result;
    out.queued = queued;
    for (Address& a : out.addresses) set_port(a, port);
    return out;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

int Socket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Tries each address in turn until one accepts, within the deadline.
Connection connect_to(const Lookup& lookup, Clock::time_point deadline) {
    switch (lookup.outcome) {
        case Lookup::Outcome::Resolved:
            break;
        case Lookup::Outcome::Failed:
            return {Connection::Outcome::Failed, {}};
        case Lookup::Outcome::TimedOut:
            return {Connection::Outcome::TimedOut, {}};
        case Lookup::Outcome::Busy:
            return {Connection::Outcome::LookupBusy, {}};
    }
    for (const Address& address : lookup.addresses) {
        Socket s(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!s) continue;
        if (::connect(s.get(), address.get(), address.length) == 0)
            return {Connection::Outcome::Connected, std::move(s)};
        if (errno != EINPROGRESS) continue;
        pollfd p{s.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, remaining_ms(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return {Connection::Outcome::TimedOut, {}};
        int error = 0;
        socklen_t len = sizeof error;
        if (ready > 0 && ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return {Connection::Outcome::Connected, std::move(s)};
        if (error == ETIMEDOUT) return {Connection::Outcome::TimedOut, {}};
        if (Clock::now() >= deadline) return {Connection::Outcome::TimedOut, {}};
    }
    return {Connection::Outcome::Failed, {}};
}

}  // namespace

Connection connect_tcp(const std::string& host, uint16_t port, Clock::time_point deadline) {
    const Lookup lookup = resolve(host, port, deadline);
    Connection out = connect_to(lookup, deadline);
    out.queued = lookup.queued;
    return out;
}

providers::Status check_tcp(std::string_view host_text, std::string_view port_text, milliseconds limit) {
    const auto port = parse_port(port_text);
    if (!port) return {"the port must be a number", Health::Unknown, std::nullopt};
    const std::string host(text::trim(host_text));
    const auto name = checked_host(host);
    if (!name) return {invalid_host_text, Health::Failing, std::nullopt};
    const auto start = Clock::now();
    Connection c = connect_tcp(*name, *port, start + limit);
    switch (c.outcome) {
        case Connection::Outcome::Connected:
            return {fmt::format("open · {} ms", floor_ms(start, c.queued)), Health::Ok, std::nullopt};
        case Connection::Outcome::TimedOut:
            return {fmt::format("{}:{} timed out", host, *port), Health::Failing, std::nullopt};
        case Connection::Outcome::LookupBusy:
            return {"the lookup timed out", Health::Failing, std::nullopt};
        case Connection::Outcome::Failed:
            break;
    }
    return {fmt::format("{}:{} refuses connections", host, *port), Health::Failing, std::nullopt};
}

providers::Status check_dns(std::string_view host_text, milliseconds limit) {
    const std::string host(text::trim(host_text));
    const auto name = checked_host(host);
    if (!name) return {invalid_host_text, Health::Failing, std::nullopt};
    Lookup lookup = resolve(*name, 0, Clock::now() + limit);
    switch (lookup.outcome) {
        case Lookup::Outcome::TimedOut:
        case Lookup::Outcome::Busy:
            return {"the lookup timed out", Health::Failing, std::nullopt};
        case Lookup::Outcome::Failed:
            return {fmt::format("{} doesn't resolve", host), Health::Failing, std::nullopt};
        case Lookup::Outcome::Resolved:
            break;
    }
    if (lookup.addresses.empty()) return {"no addresses", Health::Failing, std::nullopt};
    std::vector<std::string> texts;
    for (const Address& a : lookup.addresses) texts.push_back(address_text(a.get()));
    return {describe_addresses(std::move(texts)), Health::Ok, std::nullopt};
}

}  // namespace tarvelo::network
