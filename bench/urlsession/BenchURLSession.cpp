// One measurement per process, so peak memory belongs to that run alone:
//   bench_urlsession session-gets URL COUNT CONCURRENCY
//   bench_urlsession curl-gets    URL COUNT CONCURRENCY
//   bench_urlsession session-download URL DEST
// Prints one line: mode, seconds, CPU seconds (user+system), peak RSS in KiB,
// requests or bytes done.
#include "platform/urlsession/URLSession.hpp"

#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time is measured from `start`, but the CPU figure is the whole process's user plus system
// time so far, and `maxrss_kib` is the process's high-water mark, so setup before `start` counts
// in both.
void report(const char* mode, Clock::time_point start, long long done) {
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds are summed separately; the microsecond sum may pass one million
    // (700000 + 600000 = 1300000), and dividing by 1e6 still carries it over correctly (1.3 s).
    double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    std::printf("%s seconds=%.3f cpu=%.3f maxrss_kib=%ld done=%lld\n", mode, seconds, cpu, u.ru_maxrss, done);
}

// Keeps CONCURRENCY data tasks in flight until COUNT have completed.
class GetLoop : public URLSessionDelegate {
public:
    // `total` is how many tasks finish in all; `concurrency` is how many `run` starts at once.
    GetLoop(std::string url, long total, int concurrency) : url_(std::move(url)), total_(total), concurrency_(concurrency) {}

    // The first `concurrency` tasks start here; each later task starts from a completion callback.
    // `run` then blocks the calling thread until `completed_` equals `total_`, which holds at once
    // when `total_` is 0.
    void run(const std::shared_ptr<URLSession>& session) {
        session_ = session;
        for (int i = 0; i < concurrency_; ++i) startOne();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return completed_ == total_; });
    }
    void didReceiveData(URLSession&, const DataTaskPtr&, const Data& d) override { bytes_ += static_cast<long>(d.size()); }
    // Failures are counted outside the lock because `failures_` is atomic; only `completed_` needs
    // `mutex_`.
    void didCompleteWithError(URLSession&, const TaskPtr&, const ErrorPtr& e) override {
        if (e) failures_++;
        std::lock_guard lock(mutex_);
        // A finished task is replaced by a new one until `started_` reaches `total_`, which keeps
        // `concurrency` tasks in flight until the last ones drain.
        if (++completed_ == total_) cv_.notify_all();
        else startOne();
    }
    long failures() const { return failures_; }

private:
    void startOne() {
        // The cap makes extra calls harmless: with COUNT 10 and CONCURRENCY 64, `run` starts 10
        // tasks and the other 54 calls return here.
        if (started_ >= total_) return;
        ++started_;
        URLRequest request(URL::make(url_));
        session_->dataTask(request)->resume();
    }
    std::string url_;
    long total_;
    int concurrency_;
    std::shared_ptr<URLSession> session_;
    std::atomic<long> started_{0}, bytes_{0}, failures_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    long completed_ = 0;
};

class Downloader : public URLSessionDelegate {
public:
    explicit Downloader(std::string dest) : dest_(std::move(dest)) {}
    // The session hands over a downloaded file, which `rename` moves to `dest_`.
    void didFinishDownloadingTo(URLSession&, const DownloadTaskPtr&, const URL& location) override {
        std::rename(location.filePath().c_str(), dest_.c_str());
    }
    // `wait` reports -1 on an error, otherwise the bytes the task received.
    void didCompleteWithError(URLSession&, const TaskPtr& t, const ErrorPtr& e) override {
        std::lock_guard lock(mutex_);
        failed_ = e != nullptr;
        bytes_ = t->countOfBytesReceived();
        done_ = true;
        cv_.notify_all();
    }
    long long wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return done_; });
        return failed_ ? -1 : bytes_;
    }

private:
    std::string dest_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false, failed_ = false;
    long long bytes_ = 0;
};

// Returning `size * n` tells curl that every byte was taken; the body is thrown away.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Each finished easy handle is cleaned up and a new one is added. Failed transfers also count as
// completed, so `done` is the number of transfers that ended, not the number that succeeded.
int curlGets(const std::string& url, long total, int concurrency) {
    CURLM* multi = curl_multi_init();
    long started = 0, completed = 0;
    auto add = [&] {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_multi_add_handle(multi, e);
        ++started;
    };
    auto start = Clock::now();
    // With COUNT below CONCURRENCY, only COUNT handles are added.
    for (int i = 0; i < concurrency && started < total; ++i) add();
    while (completed < total) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        // Messages are drained until the queue is empty; only `CURLMSG_DONE` ends a transfer.
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* e = m->easy_handle;
            curl_multi_remove_handle(multi, e);
            curl_easy_cleanup(e);
            ++completed;
            if (started < total) add();
        }
        // Waits up to 100 ms for socket activity before the next `curl_multi_perform`.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    report("curl-gets", start, completed);
    curl_multi_cleanup(multi);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s session-gets|curl-gets URL COUNT CONCURRENCY | session-download URL DEST\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1], url = argv[2];
    // Global curl setup happens once, before any mode runs.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // When CONCURRENCY is left out it defaults to 64, as in `session-gets`.
    if (mode == "curl-gets") return curlGets(url, std::atol(argv[3]), argc > 4 ? std::atoi(argv[4]) : 64);
    auto config = URLSessionConfiguration::ephemeral();
    config.urlCache = nullptr; // measure the transfers, not the cache
    // The connection limit stays at 64 whatever CONCURRENCY is.
    config.httpMaximumConnectionsPerHost = 64;
    if (mode == "session-gets") {
        auto loop = std::make_shared<GetLoop>(url, std::atol(argv[3]), argc > 4 ? std::atoi(argv[4]) : 64);
        auto session = URLSession::make(config, loop, nullptr);
        auto start = Clock::now();
        loop->run(session);
        // `done` is COUNT minus the failed tasks.
        report("session-gets", start, std::atol(argv[3]) - loop->failures());
        // Invalidation comes after `report`, so session teardown is not timed.
        session->finishTasksAndInvalidate();
        return loop->failures() == 0 ? 0 : 1;
    }
    if (mode == "session-download") {
        auto d = std::make_shared<Downloader>(argv[3]);
        auto session = URLSession::make(config, d, nullptr);
        auto start = Clock::now();
        session->downloadTask(URLRequest(URL::make(url)))->resume();
        long long bytes = d->wait();
        report("session-download", start, bytes);
        session->finishTasksAndInvalidate();
        // Exit 0 needs a nonzero byte count: an error (-1) and an empty body (0) both give 1.
        return bytes > 0 ? 0 : 1;
    }
    // Any other mode exits 2, as the usage error does.
    return 2;
}
