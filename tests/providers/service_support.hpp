// What the service tests share: a client that reaches every service at one loopback server, and tokens
// stored in the session's keyring.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "core/secrets.hpp"
#include "core/status.hpp"
#include "providers/client.hpp"
#include "support/http_server.hpp"

namespace tarvelo::providers {

inline std::ostream& operator<<(std::ostream& out, const Status& s) {
    return out << '"' << s.text << "\" health " << static_cast<int>(s.health) << " link "
               << s.link.value_or("(none)");
}

}  // namespace tarvelo::providers

namespace tarvelo::testing {

inline providers::HttpClient client_for(const HttpServer& server,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    providers::ClientOptions options;
    options.timeout = timeout;
    options.endpoints = providers::Endpoints::at(server.origin());
    auto client = providers::http_client(options);
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

// Makes http_client() (what the account operations build per call) reach `server`; put back on scope end.
class DefaultClientAt {
public:
    explicit DefaultClientAt(const HttpServer& server) : saved_(providers::default_client_options()) {
        auto options = saved_;
        options.timeout = std::chrono::seconds(5);
        options.endpoints = providers::Endpoints::at(server.origin());
        providers::set_default_client_options(options);
    }
    ~DefaultClientAt() { providers::set_default_client_options(saved_); }
    DefaultClientAt(const DefaultClientAt&) = delete;
    DefaultClientAt& operator=(const DefaultClientAt&) = delete;

private:
    providers::ClientOptions saved_;
};

inline void store_token(const std::string& key, const std::string& token) {
    auto stored = secrets::set_secret(key, token);
    ASSERT_TRUE(stored.ok()) << stored.error();
}

// The error text of a result, or "ok".
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error();
}

}  // namespace tarvelo::testing
