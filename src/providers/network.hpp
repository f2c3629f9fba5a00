// The TCP port and DNS record checks, and the bounded name look-up and connect they share with the
// certificate check.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/status.hpp"

namespace tarvelo::network {

using Clock = clock::Monotonic;
using std::chrono::milliseconds;

// The limit of one check: name look-up and connection together.
inline constexpr milliseconds default_limit{10000};

// At most this many look-ups run at once (a few of names of the hosts file aside, see below), so at
// most this many that ran out of time may still be running in the background. Further look-ups wait for
// a slot within their own limit; a name whose last look-up ran out of time may not take the last few,
// so that names which answer still find one.
inline constexpr size_t max_abandoned_lookups = 16;

// Names of the hosts file, which the C library answers from the file at once, start their look-up
// without waiting for a slot while fewer than this many of them run: look-ups that a dead nameserver
// holds don't hold them up. Only so many, since the C library may still ask the nameserver for one (a
// file changed since this program read it).
inline constexpr size_t max_listed_lookups_beyond = 4;

// A host text without a control character, line separator or bidirectional mark (text::has_control):
// one that every layer below reads the same way, and that neither breaks a status text into lines nor
// reorders it on screen.
bool valid_host_text(std::string_view host);

// The status of a check whose host holds such a character, or has no ASCII form (`ascii_host`).
inline constexpr const char* invalid_host_text = "that isn't a valid host name";

// The one form of a host name that is looked up, sent, judged by the host rule and verified by TLS: a
// name with characters beyond ASCII in its ASCII form (IDNA), read as UTF-8 whatever the process locale,
// by the rules libcurl applies (UTS #46 non-transitional processing, transitional where that one refuses
// the name). A name of ASCII alone, an address among them, stays as it is, as libcurl keeps it. None
// when the name doesn't convert.
std::optional<std::string> ascii_host(std::string_view host);

// The name an own check connects to: the ASCII form of a host text that `valid_host_text` takes; none
// for a text it refuses or a name without an ASCII form (both `invalid_host_text`).
std::optional<std::string> checked_host(std::string_view host);

// Whether the text is an IPv4 or IPv6 address (without brackets), which needs no look-up.
bool is_ip_address(std::string_view host);

// A decimal port 0..65535 with an optional leading plus sign, and nothing else: the one port parser.
std::optional<uint16_t> port_number(std::string_view text);
// A port as it was typed: port_number with white space around it allowed.
std::optional<uint16_t> parse_port(std::string_view text);

providers::Status check_tcp(std::string_view host, std::string_view port, milliseconds limit = default_limit);
providers::Status check_dns(std::string_view host, milliseconds limit = default_limit);

// Sorts and de-duplicates address texts and joins them: "a", "a, b" or "a, b and N more".
std::string describe_addresses(std::vector<std::string> texts);

// An address text without its port: dotted IPv4, or RFC 5952 IPv6.
std::string address_text(const sockaddr* address);

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct Lookup {
    // Busy: every slot stayed taken until the deadline, so none was started.
    enum class Outcome { Resolved, Failed, TimedOut, Busy };
    Outcome outcome = Outcome::Failed;
    std::vector<Address> addresses;
    // How long it waited for a free look-up slot; a time shown to the user leaves it out.
    Clock::duration queued{};
};

// getaddrinfo with SOCK_STREAM, on a helper thread so that the caller can give up at the deadline, or
// as soon as `stopped` says so; callers that want the same name at once, in any mix of ASCII upper and
// lower case, share one helper and its answer. IP address texts are converted directly. The look-up
// runs under the C locale, so a name gets the answer it gets there under every locale (the C library
// compares the hosts file's names by the locale's case rules). A name of the hosts file written with its
// final dot is asked for without it. Where the system resolver reads the file first, a name of it starts
// its look-up without waiting for a free slot while fewer than `max_listed_lookups_beyond` such look-ups
// run; the answer is still the C library's. Busy when no look-up could start before the deadline.
Lookup resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
               bool (*stopped)() = nullptr);

// Look-ups given up on that have not finished yet.
size_t abandoned_lookups();
// Look-ups waiting for a free slot.
size_t lookups_waiting();

// A socket that closes itself.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Connection {
    enum class Outcome { Connected, Failed, TimedOut, LookupBusy };
    Outcome outcome = Outcome::Failed;
    Socket socket;             // non-blocking, set when connected
    Clock::duration queued{};  // the look-up's wait for a slot
};

// Resolves the host and tries each address in turn until one accepts, all within the deadline.
Connection connect_tcp(const std::string& host, uint16_t port, Clock::time_point deadline);

}  // namespace tarvelo::network
