// Strict decoding of a 1 MiB reply of 1,000 records against nlohmann-json's plain parse of the same
// bytes: the decoder must stay within twice the plain parse's time. Then objects of 10k, 80k and 320k
// keys inside a member that keeps any JSON, in a record and through read_json, beside nlohmann-json's
// plain parse of the same object (a sorted tree, n log n): the cost per key may rise a little as the
// object outgrows the caches, but at 320k keys it must stay within 8x the cost per key at 10k, where a
// search of the keys already there makes it 32x. Exits 1 when either misses.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
    if (sink == 0) return 2;
    return ratio <= 2.0 && growth <= 8.0 ? 0 : 1;
}
