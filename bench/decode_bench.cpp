// Strict decoding of a 1 MiB reply of 1,000 records against nlohmann-json's plain parse of the same
// bytes: the decoder must stay within twice the plain parse's time. Then objects of 10k, 80k and 320k
// keys inside a member that keeps any JSON, in a record and through read_json, beside nlohmann-json's
// plain parse of the same object (a sorted tree, n log n): the cost per key may rise a little as the
// object outgrows the caches, but at 320k keys it must stay within 8x the cost per key at 10k, where a
// search of the keys already there makes it 32x. Last, an object of 40k keys that all share one
// std::hash<std::string_view> value, made here as an attacker would, beside 40k ordinary keys of the same
// length and spelling: within 2x of them. Exits 1 when any misses.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "providers/decode.hpp"

namespace bench {

struct Commit {
    std::optional<std::string> message;
};
TARVELO_RECORD(Commit, opt(message))

struct Run {
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::optional<std::string> conclusion;
    uint64_t run_number = 0;
    std::optional<Commit> head_commit;
    std::optional<std::string> html_url;
};
TARVELO_RECORD(Run, opt(name), opt(status), opt(conclusion), req(run_number), opt(head_commit), opt(html_url))

struct Runs {
    uint64_t total_count = 0;
    std::vector<Run> workflow_runs;
};
TARVELO_RECORD(Runs, dflt(total_count), req(workflow_runs))

struct Rows {
    std::vector<tarvelo::Value> results;
};
TARVELO_RECORD(Rows, req(results))

}  // namespace bench

namespace {

// About 1 KiB per run, most of it in keys the record doesn't name, as real replies have.
std::string make_reply(size_t runs) {
    std::string s = "{\"total_count\":" + std::to_string(runs) + ",\"workflow_runs\":[";
    for (size_t i = 0; i < runs; ++i) {
        if (i) s += ',';
        const std::string n = std::to_string(i);
        s += "{\"id\":" + std::to_string(9000000000 + i) + ",\"name\":\"CI\",\"node_id\":\"WFR_kwLOA" + n +
             "\",\"head_branch\":\"main\",\"head_sha\":\"0123456789abcdef0123456789abcdef01234567\","
             "\"path\":\".github/workflows/ci.yml\",\"display_title\":\"Build and test \\u00e9 " +
             n + "\",\"run_number\":" + n +
             ",\"event\":\"push\",\"status\":\"completed\",\"conclusion\":\"success\","
             "\"workflow_id\":161335,\"check_suite_id\":42,\"url\":\"https://api.example.com/repos/o/r/"
             "actions/runs/" +
             n + "\",\"html_url\":\"https://example.com/o/r/actions/runs/" + n +
             "\",\"pull_requests\":[],\"created_at\":\"2026-01-01T00:00:00Z\",\"updated_at\":"
             "\"2026-01-01T00:05:00Z\",\"run_attempt\":1,\"run_started_at\":\"2026-01-01T00:00:00Z\","
             "\"actor\":{\"login\":\"octo\",\"id\":1,\"type\":\"User\",\"site_admin\":false,\"avatar_url\":"
             "\"https://example.com/u/1?v=4\"},\"head_commit\":{\"id\":\"0123456789abcdef\",\"tree_id\":"
             "\"fedcba9876543210\",\"message\":\"Fix the flaky test in the parser (#" +
             n +
             ")\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"author\":{\"name\":\"Octo Cat\",\"email\":"
             "\"octo@example.com\"}},\"repository\":{\"id\":1296269,\"full_name\":\"o/r\",\"private\":false,"
             "\"fork\":false,\"size\":108,\"score\":0.75,\"topics\":[\"ci\",\"tray\",\"linux\"]},"
             "\"jobs_url\":\"https://api.example.com/repos/o/r/actions/runs/" +
             n + "/jobs\"}";
    }
    s += "]}";
    return s;
}

template <class F>
double best_ms(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

// One object of `keys` distinct keys with short values, as a query row or a manifest of many files has.
std::string make_object(size_t keys) {
    std::string s = "{";
    for (size_t i = 0; i < keys; ++i) {
        if (i) s += ',';
        s += "\"file-" + std::to_string(i * 7919 % 1000003) + "\":" + std::to_string(i);
    }
    s += '}';
    return s;
}

struct ObjectMs {
    double member, whole, plain;
};

// Milliseconds to decode an object of `keys` keys: inside a record's member, read whole, and parsed plain.
ObjectMs object_ms(size_t keys, size_t& sink) {
    const std::string object = make_object(keys);
    const std::string reply = "{\"results\":[" + object + "]}";
    const int rounds = keys > 100000 ? 3 : 10;
    const double member = best_ms(rounds, [&] {
        auto r = tarvelo::decode::parse<bench::Rows>(reply);
        if (!r.ok() || r->results.at(0).size() != keys) {
            std::fprintf(stderr, "decode of %zu keys failed\n", keys);
            std::exit(2);
        }
        sink += r->results.size();
    });
    const double whole = best_ms(rounds, [&] {
        auto r = tarvelo::decode::read_json(object);
        if (!r.ok() || r->size() != keys) {
            std::fprintf(stderr, "read_json of %zu keys failed\n", keys);
            std::exit(2);
        }
        sink += r->size();
    });
    const double plain = best_ms(rounds, [&] { sink += nlohmann::json::parse(object).size(); });
    return {member, whole, plain};
}

// libstdc++'s std::hash<std::string_view> on 64-bit: _Hash_bytes with a fixed seed. Each 8-byte block x
// goes in as hash = (hash ^ mix(x)) * MUL, where mix(x) = shift_mix(x * MUL) * MUL is a bijection: for
// any first block the second block that brings two keys of 16 bytes to one hash can be computed.
constexpr uint64_t MUL = 0xc6a4a7935bd1e995ULL;
constexpr uint64_t SEED = 0xc70f6907ULL;

constexpr uint64_t shift_mix(uint64_t v) {
    return v ^ (v >> 47);  // its own inverse, as 2 * 47 >= 64
}

constexpr uint64_t inverse(uint64_t a) {
    uint64_t x = a;  // Newton's iteration: each step doubles the correct low bits
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
constexpr uint64_t MUL_INV = inverse(MUL);
static_assert(MUL * MUL_INV == 1);

constexpr uint64_t mix(uint64_t x) {
    return shift_mix(x * MUL) * MUL;
}
constexpr uint64_t unmix(uint64_t y) {
    return shift_mix(y * MUL_INV) * MUL_INV;
}

uint64_t load(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The n-th first block: eight distinct letters, digits, '-' or '_'.
std::string first_block(uint64_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string b(8, 'A');
    for (int i = 0; i < 8; ++i, n >>= 6) b[i] = digits[n & 63];
    return b;
}

// `count` keys of 16 bytes below 0x80: colliding ones that all hash to one std::hash value, or ordinary
// ones whose second block is pseudo-random bytes of the same range.
std::vector<std::string> make_keys(size_t count, bool colliding) {
    std::vector<std::string> keys;
    keys.reserve(count);
    const uint64_t start = SEED ^ (16 * MUL);
    const uint64_t target = 0x0123456789abcdefULL;  // the hash before the second block is mixed in
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (uint64_t n = 0; keys.size() < count; ++n) {
        const std::string first = first_block(n);
        uint64_t second;
        if (colliding) {
            const uint64_t after_first = (start ^ mix(load(first.data()))) * MUL;
            second = unmix(after_first ^ target);
            if (second & 0x8080808080808080ULL) continue;  // a byte that a JSON escape can't give alone
        } else {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            second = (state >> 1) & 0x7f7f7f7f7f7f7f7fULL;
        }
        std::string key = first;
        key.resize(16);
        std::memcpy(key.data() + 8, &second, 8);
        keys.push_back(std::move(key));
    }
    return keys;
}

// One object of the keys, each byte that isn't printable written as a \u00XX escape.
std::string object_of(const std::vector<std::string>& keys) {
    std::string s = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) s += ',';
        s += '"';
        for (const char c : keys[i]) {
            if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                s += escape;
            } else {
                s += c;
            }
        }
        s += "\":" + std::to_string(i);
    }
    s += '}';
    return s;
}

// Milliseconds to decode an object of these keys inside a record's member and through read_json.
ObjectMs keys_ms(const std::vector<std::string>& keys, int rounds, size_t& sink) {
    const std::string object = object_of(keys);
    const std::string reply = "{\"results\":[" + object + "]}";
    const double member = best_ms(rounds, [&] {
        auto r = tarvelo::decode::parse<bench::Rows>(reply);
        if (!r.ok() || r->results.at(0).size() != keys.size()) {
            std::fprintf(stderr, "decode of %zu keys failed\n", keys.size());
            std::exit(2);
        }
        sink += r->results.size();
    });
    const double whole = best_ms(rounds, [&] {
        auto r = tarvelo::decode::read_json(object);
        if (!r.ok() || r->size() != keys.size()) {
            std::fprintf(stderr, "read_json of %zu keys failed\n", keys.size());
            std::exit(2);
        }
        sink += r->size();
    });
    return {member, whole, 0};
}

}  // namespace

int main() {
    const std::string reply = make_reply(1000);
    size_t sink = 0;
    const double strict = best_ms(30, [&] {
        auto r = tarvelo::decode::parse<bench::Runs>(reply);
        if (!r.ok()) {
            std::fprintf(stderr, "decode failed: %s\n", r.error().c_str());
            std::exit(2);
        }
        sink += r->workflow_runs.size();
    });
    const double plain = best_ms(30, [&] { sink += nlohmann::json::parse(reply).size(); });
    const double ratio = strict / plain;
    std::printf("reply: %zu bytes, 1000 records\n", reply.size());
    std::printf("strict decode: %.3f ms\nplain parse:   %.3f ms\nratio:         %.2fx (limit 2x)\n", strict,
                plain, ratio);

    std::printf(
        "\nobjects of any JSON, ms (ns per key):\n     keys   record member            read_json             "
        "   plain parse\n");
    const size_t sizes[] = {10000, 80000, 320000};
    double first_member = 0, first_whole = 0, growth = 0;
    for (const size_t keys : sizes) {
        const ObjectMs t = object_ms(keys, sink);
        const auto per_key = [keys](double ms) { return ms * 1e6 / static_cast<double>(keys); };
        if (first_member == 0) {
            first_member = per_key(t.member);
            first_whole = per_key(t.whole);
        }
        growth = std::max({growth, per_key(t.member) / first_member, per_key(t.whole) / first_whole});
        std::printf("  %7zu   %9.2f (%6.1f ns)   %9.2f (%6.1f ns)   %9.2f (%6.1f ns)\n", keys, t.member,
                    per_key(t.member), t.whole, per_key(t.whole), t.plain, per_key(t.plain));
    }
    std::printf("cost per key, largest against 10k keys: %.2fx (limit 8x)\n", growth);

    constexpr size_t crafted_count = 40000;
    const std::vector<std::string> crafted = make_keys(crafted_count, true);
    const size_t shared = std::hash<std::string_view>{}(crafted.front());
    for (const std::string& key : crafted) {
        if (std::hash<std::string_view>{}(key) != shared) {
            std::fprintf(stderr, "this std::hash isn't the one the crafted keys are made for\n");
            return 2;
        }
    }
    const ObjectMs ordinary_ms = keys_ms(make_keys(crafted_count, false), 5, sink);
    const ObjectMs crafted_ms = keys_ms(crafted, 5, sink);
    const double crafted_ratio =
        std::max(crafted_ms.member / ordinary_ms.member, crafted_ms.whole / ordinary_ms.whole);
    std::printf(
        "\n%zu keys of one std::hash value, ms:\n              record member   read_json\n"
        "  ordinary    %9.2f       %9.2f\n  one hash    %9.2f       %9.2f\n"
        "one hash against ordinary keys: %.2fx (limit 2x)\n",
        crafted_count, ordinary_ms.member, ordinary_ms.whole, crafted_ms.member, crafted_ms.whole,
        crafted_ratio);
    if (sink == 0) return 2;
    return ratio <= 2.0 && growth <= 8.0 && crafted_ratio <= 2.0 ? 0 : 1;
}
