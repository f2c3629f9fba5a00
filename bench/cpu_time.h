/* The CPU time (user and system) this process has used so far, in microseconds: what the round
 * benchmarks and their C floors count. */
#pragma once

#include <sys/resource.h>

static inline long cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}
