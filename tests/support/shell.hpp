// Quoting and running the shell commands that tests and benchmarks run.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvelo::testing {

// `s` as one shell word: in single quotes, each single quote written as '\''.
inline std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct Ran {
    int status = -1;  // the exit status; -1 when it didn't run or didn't exit
    std::string output;
};

// Runs a shell command, standard error folded into the output.
inline Ran run_shell(const std::string& command) {
    Ran ran;
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    if (!out) return ran;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, out)) ran.output.append(buf, n);
    const int status = ::pclose(out);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace tarvelo::testing
