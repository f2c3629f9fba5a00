/* The floor of a round of service requests over TLS, in plain C: the same GETs as tarvelo's client (the
 * body read and dropped), at most 8 at a time on one libcurl multi handle, so that every transfer shares
 * one connection cache and libcurl's own CA cache (the bundle as the only trust source), and nothing else.
 * bench/tls_round_bench runs it beside tarvelo's client against the same loopback servers.
 *
 * "strict" makes it the leanest libcurl program for the job: room for 64 cached connections, one TLS
 * session cache shared by every handle, each handle's options set once and only its URL changed from
 * one transfer to the next.
 *
 *   tls_round_floor ITEMS_FILE CA_BUNDLE ROUNDS kept|fresh [strict] [COUNT_URL]
 *
 * ITEMS_FILE has one URL a line. "kept" keeps the multi handle for every round, "fresh" makes a new one
 * each round. After one warm-up round it runs ROUNDS rounds back to back and prints "cpu_us_per_round N
 * ok M" (user + system CPU of the process divided by ROUNDS; M requests of the last round got a 200).
 * With COUNT_URL, whose body is the number of connections the servers have accepted so far, it reads
 * that number before and after those rounds, outside the CPU counted, and adds
 * " connections_per_round C". */
#include <curl/curl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpu_time.h"

#define PARALLEL 8

static char** urls;
static size_t url_count;
static const char* bundle;
static int strict;
static CURLSH* share;

static size_t on_body(char* data, size_t size, size_t n, void* user) {
    (void)data, (void)user;
    return size * n;
}

static void set_options(CURL* h) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvelo");
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(h, CURLOPT_CAPATH, NULL);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
}

static void start(CURLM* multi, CURL* h, const char* url) {
    if (!strict) {
        curl_easy_reset(h);
        set_options(h);
    }
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_multi_add_handle(multi, h);
}

/* A new multi handle and new easy handles (with a new share when strict). */
static CURLM* setup(CURL** handles) {
    CURLM* multi = curl_multi_init();
    int i;
    if (strict) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    }
    for (i = 0; i < PARALLEL; ++i) {
        handles[i] = curl_easy_init();
        if (strict) set_options(handles[i]);
    }
    return multi;
}

static void teardown(CURLM* multi, CURL** handles) {
    int i;
    curl_multi_cleanup(multi);
    for (i = 0; i < PARALLEL; ++i) curl_easy_cleanup(handles[i]);
    if (share) curl_share_cleanup(share);
    share = NULL;
}

static size_t run_round(CURLM* multi, CURL** handles) {
    size_t next = 0, ok = 0, done = 0;
    int i, running = 0;
    for (i = 0; i < PARALLEL && next < url_count; ++i) start(multi, handles[i], urls[next++]);
    while (done < url_count) {
        CURLMsg* m;
        int left;
        curl_multi_perform(multi, &running);
        while ((m = curl_multi_info_read(multi, &left))) {
            CURL* h;
            long status = 0;
            if (m->msg != CURLMSG_DONE) continue;
            h = m->easy_handle;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (m->data.result == CURLE_OK && status == 200) ++ok;
            curl_multi_remove_handle(multi, h);
            ++done;
            if (next < url_count) start(multi, h, urls[next++]);
        }
        if (done < url_count) curl_multi_poll(multi, NULL, 0, 1000, NULL);
    }
    return ok;
}

struct text {
    char data[32];
    size_t len;
};

static size_t keep_text(char* data, size_t size, size_t n, void* user) {
    struct text* t = user;
    size_t room = sizeof t->data - 1 - t->len, len = size * n;
    if (len > room) len = room;
    memcpy(t->data + t->len, data, len);
    t->len += len;
    t->data[t->len] = 0;
    return size * n;
}

/* The servers' count of accepted connections, -1 when it can't be read. */
static long connections(const char* url) {
    struct text t = {"", 0};
    CURL* h = curl_easy_init();
    CURLcode rc;
    if (!h) return -1;
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_text);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc == CURLE_OK && t.len ? atol(t.data) : -1;
}

static int read_urls(const char* path) {
    FILE* f = fopen(path, "r");
    char line[4096];
    size_t capacity = 0;
    if (!f) return 0;
    while (fgets(line, sizeof line, f)) {
        size_t len = strcspn(line, "\r\n");
        line[len] = 0;
        if (!len) continue;
        if (url_count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            urls = realloc(urls, capacity * sizeof *urls);
            if (!urls) return 0;
        }
        urls[url_count++] = strdup(line);
    }
    fclose(f);
    return 1;
}

int main(int argc, char** argv) {
    CURL* handles[PARALLEL];
    CURLM* multi;
    int rounds, fresh, i;
    size_t ok;
    long before, spent, connected = 0;
    const char* count_url = NULL;
    int arg;
    if (argc < 5 || argc > 7 || (rounds = atoi(argv[3])) < 1) {
        fprintf(stderr,
                "usage: tls_round_floor ITEMS_FILE CA_BUNDLE ROUNDS kept|fresh [strict] [COUNT_URL]\n");
        return 2;
    }
    for (arg = 5; arg < argc; ++arg) {
        if (strcmp(argv[arg], "strict") == 0)
            strict = 1;
        else
            count_url = argv[arg];
    }
    if (!read_urls(argv[1])) {
        fprintf(stderr, "tls_round_floor: can't read %s\n", argv[1]);
        return 2;
    }
    bundle = argv[2];
    fresh = strcmp(argv[4], "fresh") == 0;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = setup(handles);
    ok = run_round(multi, handles);
    if (count_url) connected = connections(count_url);
    before = cpu_us();
    for (i = 0; i < rounds; ++i) {
        if (fresh) {
            /* Nothing kept: no connections, no CA cache, no TLS sessions. */
            teardown(multi, handles);
            multi = setup(handles);
        }
        ok = run_round(multi, handles);
    }
    spent = cpu_us() - before;
    if (count_url) {
        long after = connections(count_url);
        if (connected < 0 || after < 0) {
            fprintf(stderr, "tls_round_floor: can't read the connection count\n");
            return 2;
        }
        printf("cpu_us_per_round %ld ok %zu connections_per_round %.1f\n", spent / rounds, ok,
               (double)(after - connected) / rounds);
    } else {
        printf("cpu_us_per_round %ld ok %zu\n", spent / rounds, ok);
    }
    teardown(multi, handles);
    curl_global_cleanup();
    return 0;
}
