// What the benchmarks of the windows share: a home of their own and the program's model on a real runtime.
#pragma once

#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gui/model.hpp"

namespace tarvelo::bench {

// The XDG folders in a temporary folder of the benchmark's own, removed at its end, and the offscreen
// platform unless one is named. Made before the QApplication, which reads them.
class BenchHome {
public:
    explicit BenchHome(const std::string& prefix) : folder_("/tmp/" + prefix + "-XXXXXX") {
        if (!mkdtemp(folder_.data())) {
            folder_.clear();
            return;
        }
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            setenv(name, folder_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    ~BenchHome() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

    bool ok() const { return !folder_.empty(); }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// The model the windows read, as start-up makes it, on a runtime of its own.
struct BenchModel {
    runtime::Runtime runtime;
    std::shared_ptr<PollerControl> poller = std::make_shared<PollerControl>();
    model::Model model{runtime.handle(), nullptr, poller};

    BenchModel() { model::AppModel::set(&model); }
    BenchModel(const BenchModel&) = delete;
    BenchModel& operator=(const BenchModel&) = delete;
};

// The middle one of the times (ms), which the odd slow run of a shared machine doesn't move; 0 for none.
inline double median(std::vector<double> ms) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// What the event loop does after a render: posted events, then the widgets a render let go of (which a
// bare processEvents outside a running loop never deletes).
inline void turn() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The milliseconds since `start`.
inline double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvelo::bench
