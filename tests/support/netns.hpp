// Runs part of a test program again inside a network and mount namespace of its own, with only
// loopback up and a dnsmasq of the test's own as the system resolver, so that name look-ups never
// reach the machine's resolver or the network.
//
//   TEST(Dns, InOwnNamespace) { EXPECT_EQ(run_in_dns_namespace("DnsInside.*", hosts), 0); }
//   TEST(DnsInside, Resolves) { if (!in_dns_namespace()) GTEST_SKIP(); ... }
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace tarvelo::testing {

struct DnsNamespace {
    // dnsmasq's hosts file: "address name" lines.
    std::string hosts;
    // Names under this domain are forwarded to 127.0.0.1:5353, where a test can keep a silent socket
    // (several as dnsmasq writes them: "localhost/1").
    std::string slow_domain = "slow.tarvelo.test";
    // The namespace's own /etc/hosts, read by the system resolver before dnsmasq.
    std::string etc_hosts = "127.0.0.1 localhost\n";
    // An "options" line for resolv.conf, such as "timeout:30" to keep look-ups of silent names going.
    std::string resolver_options = "";
    // "NAME=value" entries the program runs with, in place of those of ours with the same names.
    std::vector<std::string> environment = {};
};

// True in the copy of the program that run_in_dns_namespace started.
bool in_dns_namespace();

// Whether namespaces can be made here (root with unshare); the reason when not.
bool can_make_namespaces(std::string* why);

// Runs this program with `gtest_filter` inside the namespace; its output goes to ours. Returns its exit
// status (0 when its tests passed), or -1 when it could not be started.
int run_in_dns_namespace(const std::string& gtest_filter, const DnsNamespace& setup);

// Binds a UDP socket at 127.0.0.1:5353 that doesn't answer until `answer_from_now_on` is called; closed
// by the destructor.
class SilentDnsServer {
public:
    SilentDnsServer();
    ~SilentDnsServer();
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    // Whether a query has come that it hasn't answered: one a look-up sent, held until
    // answer_from_now_on.
    bool asked() const;

    // Answers every query held so far, and every later one, with "no such name": the look-ups waiting
    // for it end.
    void answer_from_now_on();

private:
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread answering_;
};

}  // namespace tarvelo::testing
