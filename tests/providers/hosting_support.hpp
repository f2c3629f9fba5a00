// What the Vercel, Netlify and Render tests share: their reply fixtures, patched per case, and the
// failure texts of the shared request helper.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "support/http_server.hpp"

namespace tarvelo::testing {

// tests/fixtures/providers/<kind>/<endpoint>.json, parsed.
inline Value reply_fixture(const std::string& kind, const std::string& endpoint) {
    std::ifstream in(std::filesystem::path(TARVELO_FIXTURES) / "providers" / kind / (endpoint + ".json"));
    if (!in) throw std::runtime_error("no fixture " + kind + "/" + endpoint);
    std::ostringstream s;
    s << in.rdbuf();
    return Value::parse(s.str());
}

// `members` (JSON members without the braces) replace or add keys of `object`; null removes none.
inline Value patched(Value object, const std::string& members) {
    if (!members.empty()) object.update(Value::parse("{" + members + "}"));
    return object;
}

// A status that arrives instead of a reply, and the text the shared helper makes of it for `name`.
struct FailureCase {
    Reply reply;
    std::string text;
};

inline std::vector<FailureCase> failure_cases(const std::string& name, const std::string& undecodable) {
    return {
        {Reply::with_status(401), name + " rejected the credentials"},
        {Reply::with_status(403), "the " + name + " credentials aren't allowed to read that"},
        {Reply::with_status(404), name + " doesn't know that, it may have been deleted"},
        {Reply::with_status(429), name + " is rate limiting tarvelo"},
        {Reply::with_status(502), name + " API 502"},
        {Reply::json(undecodable), "unexpected " + name + " response"},
        {Reply::json("not json"), "unexpected " + name + " response"},
        {Reply::with_status(200).close_before_reply(), name + " unreachable"},
    };
}

}  // namespace tarvelo::testing
