// Strict decoding of a 1 MiB reply of 1,000 records against nlohmann-json's plain parse of the same
// bytes. The decoder must stay within twice the plain parse's time; exits 1 when it doesn't.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
    if (sink == 0) return 2;
    return ratio <= 2.0 ? 0 : 1;
}
