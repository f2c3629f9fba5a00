/* The floor of a poller round, in plain C: the same website GETs (stopped once the reply's head is in)
 * and port connects as tarvelo's own checks, at most 8 at a time on libcurl, with nothing else: no
 * configuration, no statuses, no notices. Its 8 workers and their libcurl handles live for the whole run.
 * bench/round_cpu_bench runs it beside tarvelo's poller against the same loopback peers.
 *
 *   round_floor ITEMS_FILE ROUNDS
 *
 * ITEMS_FILE has one item a line: "http URL" or "tcp ADDRESS PORT". After one warm-up round it runs
 * ROUNDS rounds back to back and prints "cpu_us_per_round N ok M" (user + system CPU of the process
 * divided by ROUNDS; M items of the last round succeeded). */
#include <curl/curl.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpu_time.h"

#define WORKERS 8

struct item {
    int is_http;
    char* url;
    char* host;
    char* port;
};

static struct item* items;
static size_t item_count;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t round_start = PTHREAD_COND_INITIALIZER;
static pthread_cond_t round_done = PTHREAD_COND_INITIALIZER;
static int round_no;
static int quitting;
static int workers_done;
static atomic_size_t next_item;
static atomic_size_t ok_count;

/* The head is all a website check reads: stop at the blank line after the final status. */
static size_t on_header(char* data, size_t size, size_t n, void* user) {
    long* status = user;
    size_t len = size * n;
    if (len >= 5 && memcmp(data, "HTTP/", 5) == 0) {
        const char* sp = memchr(data, ' ', len);
        *status = sp ? atol(sp + 1) : 0;
    } else if ((len == 2 && data[0] == '\r') || (len == 1 && data[0] == '\n')) {
        if (*status >= 200) return 0;
    }
    return len;
}

static size_t on_body(char* data, size_t size, size_t n, void* user) {
    (void)data, (void)user;
    return size * n;
}

static int check_http(CURL* h, const char* url) {
    long status = 0;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarvelo");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &status);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    CURLcode rc = curl_easy_perform(h);
    return (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && status >= 200 && status <= 299;
}

static int check_tcp(const char* host, const char* port) {
    struct addrinfo hints, *list = NULL, *ai;
    int ok = 0;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    if (getaddrinfo(host, port, &hints, &list) != 0) return 0;
    for (ai = list; ai && !ok; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            ok = 1;
        } else if (errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                error == 0)
                ok = 1;
        }
        close(fd);
    }
    freeaddrinfo(list);
    return ok;
}

static void* worker(void* arg) {
    CURL* h = curl_easy_init();
    int seen = 0;
    (void)arg;
    for (;;) {
        size_t i;
        pthread_mutex_lock(&lock);
        while (round_no == seen && !quitting) pthread_cond_wait(&round_start, &lock);
        if (quitting) {
            pthread_mutex_unlock(&lock);
            break;
        }
        seen = round_no;
        pthread_mutex_unlock(&lock);
        while ((i = atomic_fetch_add(&next_item, 1)) < item_count) {
            const struct item* it = &items[i];
            if (it->is_http ? check_http(h, it->url) : check_tcp(it->host, it->port))
                atomic_fetch_add(&ok_count, 1);
        }
        pthread_mutex_lock(&lock);
        if (++workers_done == WORKERS) pthread_cond_signal(&round_done);
        pthread_mutex_unlock(&lock);
    }
    curl_easy_cleanup(h);
    return NULL;
}

static void run_round(void) {
    pthread_mutex_lock(&lock);
    atomic_store(&next_item, 0);
    atomic_store(&ok_count, 0);
    workers_done = 0;
    ++round_no;
    pthread_cond_broadcast(&round_start);
    while (workers_done < WORKERS) pthread_cond_wait(&round_done, &lock);
    pthread_mutex_unlock(&lock);
}

static int read_items(const char* path) {
    FILE* f = fopen(path, "r");
    char line[4096];
    size_t capacity = 0;
    if (!f) return 0;
    while (fgets(line, sizeof line, f)) {
        char kind[8], a[4000], b[16];
        int fields = sscanf(line, "%7s %3999s %15s", kind, a, b);
        struct item it = {0, NULL, NULL, NULL};
        if (fields >= 2 && strcmp(kind, "http") == 0) {
            it.is_http = 1;
            it.url = strdup(a);
        } else if (fields == 3 && strcmp(kind, "tcp") == 0) {
            it.host = strdup(a);
            it.port = strdup(b);
        } else {
            continue;
        }
        if (item_count == capacity) {
            capacity = capacity ? capacity * 2 : 64;
            items = realloc(items, capacity * sizeof *items);
            if (!items) return 0;
        }
        items[item_count++] = it;
    }
    fclose(f);
    return 1;
}

int main(int argc, char** argv) {
    pthread_t threads[WORKERS];
    int rounds, i;
    long before;
    if (argc != 3 || (rounds = atoi(argv[2])) < 1) {
        fprintf(stderr, "usage: round_floor ITEMS_FILE ROUNDS\n");
        return 2;
    }
    if (!read_items(argv[1])) {
        fprintf(stderr, "round_floor: can't read %s\n", argv[1]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (i = 0; i < WORKERS; ++i) pthread_create(&threads[i], NULL, worker, NULL);
    run_round();
    before = cpu_us();
    for (i = 0; i < rounds; ++i) run_round();
    printf("cpu_us_per_round %ld ok %zu\n", (cpu_us() - before) / rounds, atomic_load(&ok_count));
    pthread_mutex_lock(&lock);
    quitting = 1;
    pthread_cond_broadcast(&round_start);
    pthread_mutex_unlock(&lock);
    for (i = 0; i < WORKERS; ++i) pthread_join(threads[i], NULL);
    curl_global_cleanup();
    return 0;
}
