/*
 * Reads the last build of a Jenkins job, checks an account against the server root, and lists a
 * server's top-level jobs. Each request URL comes from job_url, built from the user's address,
 * path segments and a tree= field filter. Each request is sent with HTTP Basic authentication made
 * from the user name and the API token. fetch_status looks up the token by account id, while
 * verify_account and list_remote receive it. The descriptor's adapters feed them the account's
 * host and username and the item's job name.
 */
#include "providers/jenkins.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "providers/service.hpp"

namespace tarvelo::jenkins {
namespace {

using providers::Status;

constexpr const char* kName = "Jenkins";
// Returned whenever job_url can't build a request address from what the user entered.
constexpr const char* kInvalid = "the Jenkins address isn't valid";

// Lets Url own a libcurl URL handle and free it with curl_url_cleanup.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the requested part out of libcurl's buffer and frees that buffer; any error or a null
// result gives nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// The address parsed as an absolute URL; none when it isn't one.
Url parse(std::string_view host) {
    Url u(curl_url());
    if (!u) return nullptr;
    // A trimmed copy, since curl_url_set needs a NUL-terminated string.
    const std::string text(text::trim(host));
    // CURLU_NON_SUPPORT_SCHEME lets schemes outside this libcurl build still parse.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return u;
}

std::string base64(std::string_view data) {
    // The buffer holds four characters per started 3-byte group, plus one for the NUL that
    // EVP_EncodeBlock writes, which the resize below drops. Example: "ab:c" gets a 9-byte buffer
    // and n = 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

template <class T>
Result<T> request(const providers::HttpClient& client, const std::string& url, const std::string& username,
                  const std::string& token) {
    auto req = providers::Request::get(url);
    // HTTP Basic: the base64 of "username:token", set as a credential header.
    req.credential_header("Authorization", "Basic " + base64(username + ":" + token));
    return providers::send_json<T>(client, std::move(req), kName);
}

struct Outcome {
    std::string words;
    Health health;
};

Outcome outcome_of(const Build& b) {
    // A build still running counts as building, whatever its result field holds.
    if (b.building.value_or(false)) return {"building", Health::Running};
    if (!b.result) return {"no result yet", Health::Unknown};
    const std::string& r = *b.result;
    if (r == "SUCCESS") return {"success", Health::Ok};
    if (r == "FAILURE") return {"failure", Health::Failing};
    if (r == "ABORTED") return {"aborted", Health::Warning};
    if (r == "UNSTABLE") return {"unstable", Health::Warning};
    // Any other result word, such as "NOT_BUILT", is lowercased and passed to spaced, with Unknown
    // health.
    return {providers::spaced(text::lower(r)), Health::Unknown};
}

}  // namespace

Result<std::string> job_url(std::string_view host, const std::vector<std::string>& segments,
                            std::string_view fields) {
    // libcurl decides whether this is an absolute URL; the address itself is rebuilt here, because
    // libcurl's own rebuilding rewrites escapes and slashes that the user wrote.
    if (!parse(host)) return fail(kInvalid);
    const std::string_view text = text::trim(host);
    const size_t scheme_end = text.find("://");
    // A bare "name:port" reads as a scheme and a path without a slash: nothing to append segments to.
    if (scheme_end == std::string_view::npos) return fail(kInvalid);
    // The authority ends at the first '/', '?' or '#' after "://"; if there is none, the whole
    // text is the authority.
    const size_t path_start = text.find_first_of("/?#", scheme_end + 3);
    const std::string_view authority = text.substr(0, path_start);
    std::string_view rest = path_start == std::string_view::npos ? "" : text.substr(path_start);
    const size_t hash = rest.find('#');
    const std::string_view fragment = hash == std::string_view::npos ? "" : rest.substr(hash);
    rest = rest.substr(0, hash);
    const size_t question = rest.find('?');
    std::string query(question == std::string_view::npos ? "" : rest.substr(question + 1));
    std::string path(rest.substr(0, question));
    if (path.empty()) path = "/";
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const auto& segment : segments) {
        if (path != "/") path += '/';
        path += providers::path_segment(segment);
    }
    if (!query.empty()) query += '&';
    query += providers::form_encode({{"tree", std::string(fields)}});
    return fmt::format("{}{}?{}{}", authority, path, query, fragment);
}

std::vector<providers::RemoteItem> job_items(const std::vector<Job>& jobs) {
    std::vector<providers::RemoteItem> items;
    for (const auto& job : jobs) {
        const std::string& cls = job.job_class ? *job.job_class : std::string();
        // Jobs whose class name contains "Folder" or "MultiBranch" are left out, while a job with
        // no class is kept. The name serves as both id and label.
        if (cls.find("Folder") != std::string::npos || cls.find("MultiBranch") != std::string::npos) continue;
        items.push_back({job.name, job.name, std::nullopt, std::nullopt});
    }
    return items;
}

Status fetch_status(const providers::HttpClient& client, const std::string& host, const std::string& username,
                    const std::string& job, const std::string& account_id) {
    auto token = secrets::token(account_id);
    if (!token) return {token.error(), Health::Unknown, std::nullopt};

    auto url = job_url(host, {"job", job, "lastBuild", "api", "json"}, "number,result,building,url");
    if (!url) return {url.error(), Health::Unknown, std::nullopt};
    auto build = request<Build>(client, *url, username, *token);
    if (!build) {
        // A job that never ran has no lastBuild: the server answers 404.
        if (build.failure().cause == Cause::NotFound) return {"no builds yet", Health::Unknown, std::nullopt};
        return {build.error(), Health::Unknown, std::nullopt};
    }
    auto [words, health] = outcome_of(*build);
    // Example: build 17 with result SUCCESS reads "#17 success" with Ok health, linked to the
    // build's url.
    return {fmt::format("#{} {}", build->number, words), health, providers::web_link(build->url)};
}

Result<std::vector<providers::Scope>> verify_account(const providers::HttpClient& client,
                                                     const std::string& token, const Extras& fields) {
    auto host = providers::required_field(fields, "host");
    if (!host) return host.failure();
    auto username = providers::required_field(fields, "username");
    if (!username) return username.failure();
    // A request for the server root with a one-field tree filter; when it succeeds, the address,
    // user name and token have been checked together.
    auto url = job_url(*host, {"api", "json"}, "nodeName");
    if (!url) return url.failure();
    auto root = request<Root>(client, *url, *username, token);
    if (!root) return root.failure();
    // The request only succeeds for an address with a host, so there is one to show.
    Url parsed = parse(*host);
    // The label is the host part of the address, or empty if the address can't be parsed again.
    std::string label = parsed ? part(parsed.get(), CURLUPART_HOST).value_or("") : "";
    return std::vector<providers::Scope>{{*username, std::move(label)}};
}

Result<std::vector<providers::RemoteItem>> list_remote(const providers::HttpClient& client,
                                                       const std::string& token, const Extras& params) {
    auto url =
        job_url(providers::param_str(params, "host").value_or(""), {"api", "json"}, "jobs[name,_class]");
    if (!url) return url.failure();
    // A missing host or user name is passed on as an empty string.
    auto jobs = request<Jobs>(client, *url, providers::param_str(params, "username").value_or(""), token);
    if (!jobs) return jobs.failure();
    return job_items(jobs->jobs);
}

namespace {

using namespace providers;

constexpr FieldSpec FIELDS[] = {
    {"host", "Address", "", "https://jenkins.example.com", "", false},
    {"username", "User name", "", "", "", false},
};

// The server is the scope: what was entered is stored, the scope value is not used.
Extras scope(const std::string&, const Extras& fields) {
    // Starting from empty extras means no other form field is carried into the account.
    Extras e = empty_extras();
    e["host"] = text_of(fields, "host");
    e["username"] = text_of(fields, "username");
    return e;
}

SummaryRows summary(const Extras& p) {
    return {{"Address", text_of(p, "host")}, {"User", text_of(p, "username")}};
}

// Its required parameters were checked before it runs; `account` is never null.
Result<Status> status(const HttpClient& client, const config::Service& item, const config::Account* a) {
    return fetch_status(client, *param_str(a->extras, "host"), *param_str(a->extras, "username"),
                        *param_str(item.extras, "job"), a->id);
}

// host and username must be on the account and job on the item; the status adapter dereferences
// all three.
constexpr Param PARAMS[] = {required_account("host"), required_account("username"), required_item("job")};
// verify_account and list_remote read exactly these two extras.
constexpr std::string_view VERIFY_FIELDS[] = {"host", "username"};
constexpr std::string_view LIST_PARAMS[] = {"host", "username"};

}  // namespace

extern constexpr providers::Descriptor DESCRIPTOR{
    .info =
        {
            .kind = "jenkins",
            .name = "Jenkins",
            .description = "Last builds of your jobs",
            .token_help =
                "In Jenkins, open your user menu \u2192 Security \u2192 API Token, and add a new token.",
            .token_note = "It is used with your user name.",
            .account_form = {AccountForm::Fields, FIELDS},
            .scope_label = "Server",
            .scope_params = scope,
            .account_summary = summary,
            .noun = "jobs",
            .picker_title = "Jenkins \u00b7 choose jobs",
            .remote_item_params = store_id<"job">,
            .matches_remote = id_matches<"job">,
            .item_subtitle = fixed_subtitle<"Last build">,
        },
    .params = PARAMS,
    .status = status,
    .verify_fields = VERIFY_FIELDS,
    .verify = verify_account,
    .list_params = LIST_PARAMS,
    .list = list_remote,
};

}  // namespace tarvelo::jenkins
