#include "providers/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvelo::network {
namespace {

// Look-up threads still running, and how many of them were given up on. Every running thread holds a
// slot, so the given-up ones can never outnumber the bound, however many checks start at once. Never
// destroyed: an abandoned thread may finish after the program's statics are gone.
struct Slots {
    std::mutex mutex;
    std::condition_variable freed;
    size_t running = 0;
    size_t abandoned = 0;
    size_t waiting = 0;  // look-ups waiting for a slot
};

Slots& slots() {
    static Slots* const s = new Slots;
    return *s;
}

// State shared by a waiting check and its look-up thread, guarded by the slots' mutex; whoever
// finishes last frees it.
struct PendingLookup {
    std::condition_variable done_signal;
    bool done = false;
    bool given_up = false;
    Lookup result;
};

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

Lookup run_getaddrinfo(const std::string& host, uint16_t port, int flags) {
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

std::optional<Lookup> numeric(const std::string& host, uint16_t port) {
    in6_addr probe;
    if (inet_pton(AF_INET, host.c_str(), &probe) != 1 && inet_pton(AF_INET6, host.c_str(), &probe) != 1)
        return std::nullopt;
    return run_getaddrinfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::string floor_ms(Clock::time_point start) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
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

bool valid_host_text(std::string_view host) {
    const auto byte = [&](size_t i) { return i < host.size() ? static_cast<unsigned char>(host[i]) : 0; };
    for (size_t i = 0; i < host.size(); ++i) {
        const unsigned char c = byte(i);
        if (c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, NEL among them.
        if (c == 0xC2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return false;
        if (c != 0xE2) continue;
        // U+2028 and U+2029 break lines; U+202A to U+202E and U+2066 to U+2069 reorder what follows.
        const unsigned char second = byte(i + 1), third = byte(i + 2);
        if (second == 0x80 && third >= 0xA8 && third <= 0xAE) return false;
        if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return false;
    }
    return true;
}

Lookup resolve(const std::string& host, uint16_t port, Clock::time_point deadline, bool (*stopped)()) {
    if (auto direct = numeric(host, port)) return *direct;

    // getaddrinfo can't be cancelled: it runs on its own thread, and a check that runs out of time
    // leaves it behind. Threads are bounded so that a dead resolver can't pile them up: a look-up waits
    // for a free slot within its own limit, also while every slot is held by an abandoned one, since
    // those end when the resolver answers or gives up and the name may well be one that resolves.
    Slots& s = slots();
    std::unique_lock lock(s.mutex);
    ++s.waiting;
    while (s.running >= max_abandoned_lookups) {
        if ((stopped && stopped()) || Clock::now() >= deadline) {
            --s.waiting;
            return Lookup{Lookup::Outcome::Busy, {}};
        }
        s.freed.wait_until(lock, next_wake(deadline, stopped));
    }
    --s.waiting;
    ++s.running;
    auto pending = std::make_shared<PendingLookup>();
    lock.unlock();
    try {
        std::thread([pending, host, port] {
            Lookup result;
            try {
                result = run_getaddrinfo(host, port, AI_NUMERICSERV);
            } catch (...) {  // out of memory: report a failed look-up rather than end the program
                result = Lookup{};
            }
            Slots& s = slots();
            std::lock_guard lock(s.mutex);
            pending->result = std::move(result);
            pending->done = true;
            --s.running;
            if (pending->given_up) --s.abandoned;
            pending->done_signal.notify_one();
            s.freed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        lock.lock();
        --s.running;
        s.freed.notify_all();
        return Lookup{};
    }
    lock.lock();
    while (!pending->done) {
        if ((stopped && stopped()) || Clock::now() >= deadline) {
            pending->given_up = true;
            ++s.abandoned;
            // Waiters for a slot learn that this one may stay taken.
            s.freed.notify_all();
            return Lookup{Lookup::Outcome::TimedOut, {}};
        }
        pending->done_signal.wait_until(lock, next_wake(deadline, stopped));
    }
    return std::move(pending->result);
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

Connection connect_tcp(const std::string& host, uint16_t port, Clock::time_point deadline) {
    Lookup lookup = resolve(host, port, deadline);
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

providers::Status check_tcp(std::string_view host_text, std::string_view port_text, milliseconds limit) {
    const auto port = parse_port(port_text);
    if (!port) return {"the port must be a number", Health::Unknown, std::nullopt};
    const std::string host(text::trim(host_text));
    if (!valid_host_text(host)) return {invalid_host_text, Health::Failing, std::nullopt};
    const auto start = Clock::now();
    Connection c = connect_tcp(host, *port, start + limit);
    switch (c.outcome) {
        case Connection::Outcome::Connected:
            return {fmt::format("open · {} ms", floor_ms(start)), Health::Ok, std::nullopt};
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
    if (!valid_host_text(host)) return {invalid_host_text, Health::Failing, std::nullopt};
    Lookup lookup = resolve(host, 0, Clock::now() + limit);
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
