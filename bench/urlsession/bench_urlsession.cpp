// The URL loading layer under the benchmark harness (bench/README.md):
//   bench_urlsession requests --url URL [--requests N] [--concurrency C] [--cainfo PEM]
//   bench_urlsession download --url URL --output FILE [--cainfo PEM]
// Prints one JSON line; exits non-zero when a transfer failed.
#include "platform/urlsession/URLSession.hpp"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// This is cumulative process CPU time, so callers subtract a reading taken before the work.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This is a high-water mark for the process, which is why each run gets a process of its own.
long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Minor and major faults are added together; `main` reports only the change over the run.
long pageFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Writes the reason and the usage to stderr and exits with status 2, before any transfer starts.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_urlsession: %s\nusage: bench_urlsession requests --url URL [--requests N] "
                 "[--concurrency C] [--cainfo PEM]\n       bench_urlsession download --url URL --output FILE "
                 "[--cainfo PEM]\n",
                 why);
    std::exit(2);
}

struct Args {
    std::string mode, url, output, caInfo;
    long requests = 10000;
    long concurrency = 64;
};

// Options come in key and value pairs from `argv[2]` onward. `--requests` defaults to 10000 and
// `--concurrency` to 64. `--output` is checked only in download mode and ignored in requests mode.
Args parse(int argc, char** argv) {
    if (argc < 2) usage("a mode is required");
    Args a;
    a.mode = argv[1];
    if (a.mode != "requests" && a.mode != "download") usage("the mode must be \"requests\" or \"download\"");
    for (int i = 2; i < argc; i += 2) {
        // A key at the end with nothing after it is rejected rather than read past `argc`.
        if (i + 1 >= argc) usage("an option lacks its value");
        std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--url") a.url = value;
        else if (key == "--requests") a.requests = std::atol(value);
        else if (key == "--concurrency") a.concurrency = std::atol(value);
        else if (key == "--cainfo") a.caInfo = value;
        else if (key == "--output") a.output = value;
        else usage("unknown option");
    }
    if (a.url.empty()) usage("--url is required");
    if (a.mode == "download" && a.output.empty()) usage("--output is required");
    return a;
}

// Keeps CONCURRENCY data tasks in flight until COUNT have completed.
class GetLoop : public URLSessionDelegate {
public:
    // The request is built once and reused for every task.
    GetLoop(const std::string& url, long total, int concurrency)
        : request_(URL::make(url)), total_(total), concurrency_(concurrency) {}

    void run(const std::shared_ptr<URLSession>& session) {
        session_ = session;
        for (int i = 0; i < concurrency_; ++i) startOne();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return completed_ == total_; });
    }
    void didReceiveData(URLSession&, const DataTaskPtr&, const Data& d) override { bytes_ += static_cast<long>(d.size()); }
    // A task counts as failed when it has an error, when its response is not HTTP (the cast yields
    // null), or when its status is not 200. For example, a 404 that completes without an error
    // still counts as failed.
    void didCompleteWithError(URLSession&, const TaskPtr& t, const ErrorPtr& e) override {
        auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(t->response());
        if (e || !http || http->statusCode() != 200) failures_++;
        std::lock_guard lock(mutex_);
        if (++completed_ == total_) cv_.notify_all();
        else startOne();
    }
    long failures() const { return failures_; }
    // Body bytes from `didReceiveData`, summed across all tasks.
    long bytes() const { return bytes_; }

private:
    void startOne() {
        if (started_ >= total_) return;
        ++started_;
        session_->dataTask(request_)->resume(); // one request value, as the baseline reuses its URL
    }
    URLRequest request_;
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
    // The downloaded file at `location` is moved to the `--output` path.
    void didFinishDownloadingTo(URLSession&, const DownloadTaskPtr&, const URL& location) override {
        std::rename(location.filePath().c_str(), dest_.c_str());
    }
    void didCompleteWithError(URLSession&, const TaskPtr& t, const ErrorPtr& e) override {
        std::lock_guard lock(mutex_);
        failed_ = e != nullptr;
        bytes_ = t->countOfBytesReceived();
        done_ = true;
        cv_.notify_all();
    }
    // Blocks until the task completes, then returns -1 if it failed, otherwise the bytes received.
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

} // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    // The engine takes extra roots the way OpenSSL tools do.
    if (!args.caInfo.empty()) setenv("SSL_CERT_FILE", args.caInfo.c_str(), 1);
    auto config = URLSessionConfiguration::ephemeral();
    config.urlCache = nullptr; // measure the transfers, not the cache
    // One connection per task in flight; the long `--concurrency` value is narrowed to int.
    config.httpMaximumConnectionsPerHost = static_cast<int>(args.concurrency);

    if (args.mode == "requests") {
        auto loop = std::make_shared<GetLoop>(args.url, args.requests, static_cast<int>(args.concurrency));
        auto session = URLSession::make(config, loop, nullptr);
        // Baselines are taken after the session exists, so its creation is left out of CPU, faults
        // and time.
        double cpu0 = cpuSeconds();
        long faults0 = pageFaults();
        auto start = Clock::now();
        loop->run(session);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = cpuSeconds() - cpu0;
        long faults = pageFaults() - faults0;
        long failed = loop->failures();
        // `ok` is derived as requests minus failures, since every started task reaches
        // `didCompleteWithError` once.
        std::printf("{\"program\":\"bench_urlsession\",\"mode\":\"requests\",\"requests\":%ld,"
                    "\"concurrency\":%ld,\"ok\":%ld,\"failed\":%ld,\"bytes\":%ld,\"seconds\":%.6f,"
                    "\"requests_per_second\":%.1f,\"cpu_seconds\":%.6f,\"peak_rss_kib\":%ld,"
                    "\"page_faults\":%ld}\n",
                    args.requests, args.concurrency, args.requests - failed, failed, loop->bytes(), seconds,
                    seconds > 0 ? static_cast<double>(args.requests) / seconds : 0.0, cpu, peakRssKiB(), faults);
        // Teardown runs after printing, so it is not part of the measurement.
        session->finishTasksAndInvalidate();
        return failed == 0 ? 0 : 1;
    }

    // `parse` admits only two modes, so reaching here means download mode.
    auto d = std::make_shared<Downloader>(args.output);
    auto session = URLSession::make(config, d, nullptr);
    double cpu0 = cpuSeconds();
    auto start = Clock::now();
    session->downloadTask(URLRequest(URL::make(args.url)))->resume();
    long long bytes = d->wait();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSeconds() - cpu0;
    std::printf("{\"program\":\"bench_urlsession\",\"mode\":\"download\",\"bytes\":%lld,\"seconds\":%.6f,"
                "\"bytes_per_second\":%.1f,\"cpu_seconds\":%.6f,\"peak_rss_kib\":%ld}\n",
                bytes, seconds, seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0, cpu, peakRssKiB());
    session->finishTasksAndInvalidate();
    // Exit 0 requires a positive byte count; a failure (-1) or an empty body gives 1.
    return bytes > 0 ? 0 : 1;
}
