// Helpers shared by the configuration tests: a throw-away configuration folder and file access.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/files.hpp"
#include "support/source_paths.hpp"

namespace tarvelo::testing {

inline std::string fixture(const std::string& name) {
    return read_bytes(fixtures_dir() / "config" / name);
}

// Points XDG_CONFIG_HOME at a fresh folder for one test and puts the environment back afterwards.
class ConfigHome : public ::testing::Test {
public:
    std::filesystem::path root;  // the XDG_CONFIG_HOME of the test
    std::filesystem::path dir;   // root / application id
    std::filesystem::path file;  // dir / services.toml

protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "tarvelo-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
        dir = root / TARVELO_APP_ID;
        file = dir / "services.toml";
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }

    void TearDown() override {
        if (saved_) {
            setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void write_file(std::string_view data) {
        std::filesystem::create_directories(dir);
        write_bytes(file, data);
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace tarvelo::testing
