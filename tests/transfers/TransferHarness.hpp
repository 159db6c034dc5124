#pragma once
// Drives download and upload requests without a session: the test plays the
// session delegate on the request's own queue, with tasks that only record.
#include "net/requests/DownloadRequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/FileSystem.hpp"
#include "platform/urlsession/URLSessionTask.hpp"
#include "tests/datarequests/RequestHarness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace transfers {

using harness::bytes;
using harness::onQueue;

inline void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dz-transfers-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A download task that only records what is done to it; its resume data is
// handed back on another thread, as the platform does.
class FakeDownloadTask final : public platform::URLSessionDownloadTask {
public:
    FakeDownloadTask(std::uint64_t id, platform::URLRequest request)
        : URLSessionDownloadTask(id, std::move(request)) {}

    std::optional<platform::Data> resumeDataToGive;

    void cancel() override {
        record("cancel");
        URLSessionDownloadTask::cancel();
    }
    void cancelByProducingResumeData(std::function<void(std::optional<platform::Data>)> completion) override {
        record("cancelByProducingResumeData");
        setState(State::canceling);
        platform::DispatchQueue::global()->async(
            [completion = std::move(completion), data = resumeDataToGive] { completion(data); });
    }
    void setHTTPResponse(int status, platform::HTTPHeaderFields headers = {}) {
        setResponse(platform::HTTPURLResponse::make(*originalRequest()->url, status, "HTTP/1.1", std::move(headers)));
    }
    void setPlainResponse() {
        setResponse(std::make_shared<platform::URLResponse>(*originalRequest()->url, "text/plain", 3, std::nullopt));
    }
    void markCompleted() { setState(State::completed); }
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

inline std::shared_ptr<FakeDownloadTask> makeDownloadTask(const std::string& url = "http://127.0.0.1:9/file.bin") {
    platform::URLRequest request(*platform::URL::make(url));
    return std::make_shared<FakeDownloadTask>(1, std::move(request));
}

// Polls `condition` for up to ten seconds.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits for a handler's value; a value that never comes fails the test
// instead of hanging it.
template <class T>
T await(std::future<T> f, const char* what = "a handler") {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        throw std::runtime_error(std::string("timed out waiting for ") + what);
    return f.get();
}

} // namespace transfers
