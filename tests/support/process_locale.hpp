// The process locale set as the program's start sets it: LANG from the environment, then
// setlocale(LC_ALL, ""), which is what QApplication does. Back to "C" on scope end.
//
// scripts/bootstrap generates the locales the tests name; a missing one fails the test instead of letting
// it pass under "C". Make it before any thread of the test starts: setlocale is not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarvelo::testing {

class ProcessLocale {
public:
    explicit ProcessLocale(const std::string& lang) {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("LANG", lang.c_str(), 1);
        active_ = std::setlocale(LC_ALL, "") != nullptr;
        if (!active_) ADD_FAILURE() << "the locale " << lang << " is missing (scripts/bootstrap makes it)";
    }
    ~ProcessLocale() {
        std::setlocale(LC_ALL, "C");
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    ProcessLocale(const ProcessLocale&) = delete;
    ProcessLocale& operator=(const ProcessLocale&) = delete;

    bool active() const { return active_; }

private:
    static constexpr const char* kNames[] = {"LANG", "LC_ALL", "LC_CTYPE"};
    std::vector<std::optional<std::string>> saved_;
    bool active_ = false;
};

// de_DE in Latin-1, built into a folder of the caller's own for LOCPATH (a locale it need not find
// installed); empty, with the reason in `why`, where localedef can't build it. The caller removes the
// folder.
inline std::string latin1_locale_folder(std::string* why) {
    namespace fs = std::filesystem;
    char folder[] = "/tmp/tarvelo-locales.XXXXXX";
    if (!mkdtemp(folder)) {
        *why = "no folder for the locale";
        return {};
    }
    const std::string command =
        "localedef -i de_DE -f ISO-8859-1 " + std::string(folder) + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 ||
        !fs::exists(fs::path(folder) / "de_DE.ISO-8859-1" / "LC_CTYPE")) {
        *why = "localedef can't build de_DE.ISO-8859-1 here";
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return {};
    }
    return folder;
}

}  // namespace tarvelo::testing
