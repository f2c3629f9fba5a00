/* The CPU time (user and system) this process has used so far, in microseconds: what the round
 * benchmarks and their C floors count. And that of the calling thread alone: what the window benchmarks
 * count of the interface thread, which the runtime's idle threads leave out. */
#pragma once

#include <sys/resource.h>
#include <time.h>

static inline long cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

static inline long thread_cpu_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}
