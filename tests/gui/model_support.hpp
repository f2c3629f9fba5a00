// What the model tests share: the session's keyring, counting the calls that reach it, services.toml in the
// session's configuration folder, and a model on the test program's runtime.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "gui/model.hpp"
#include "support/files.hpp"

namespace model_support {

class CountingKeyring : public tarvelo::secrets::Keyring {
public:
    explicit CountingKeyring(std::chrono::milliseconds timeout) : real(timeout) {}

    std::atomic<int> reads{0}, writes{0}, removes{0};
    tarvelo::secrets::SecretServiceKeyring real;

    tarvelo::Result<std::optional<std::string>> read(const std::string& s, const std::string& a) override {
        ++reads;
        return real.read(s, a);
    }
    tarvelo::Result<void> write(const std::string& s, const std::string& a,
                                const std::string& secret) override {
        ++writes;
        return real.write(s, a, secret);
    }
    tarvelo::Result<void> remove(const std::string& s, const std::string& a) override {
        ++removes;
        return real.remove(s, a);
    }
};

inline std::shared_ptr<CountingKeyring> keyring;
inline tarvelo::runtime::Runtime* rt = nullptr;

// Each test starts without a configuration folder.
class ModelFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        std::filesystem::remove_all(tarvelo::testing::config_file().parent_path(), ec);
        control = std::make_shared<tarvelo::PollerControl>();
    }
    std::unique_ptr<tarvelo::model::Model> make() {
        return std::make_unique<tarvelo::model::Model>(rt->handle(), nullptr, control);
    }
    bool woken() { return control->wake.wait_for(std::chrono::milliseconds(0)); }

    std::shared_ptr<tarvelo::PollerControl> control;
};

// The test program's main: the counting keyring in place of the program's, one runtime for every test.
inline int run_all(int argc, char** argv, std::chrono::milliseconds keyring_timeout) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    keyring = std::make_shared<CountingKeyring>(keyring_timeout);
    tarvelo::secrets::set_keyring(keyring);
    tarvelo::runtime::Runtime runtime;
    rt = &runtime;
    return RUN_ALL_TESTS();
}

}  // namespace model_support
