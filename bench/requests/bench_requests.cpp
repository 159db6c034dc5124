// Many small GETs through the whole library: a Session makes each DataRequest,
// a data serializer turns its body into the response record, and the handler
// starts the next request, keeping <concurrency> in flight until <requests>
// have finished. Prints one JSON line in the format of curl_multi_baseline, plus
// "headers": the session's own request header fields, each as "Name: value".
//
//   bench_requests requests --url URL [--requests N] [--concurrency C]
#include "net/core/SessionConfigurationPresets.hpp"
#include "net/requests/SessionRequests.hpp"

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

struct Options {
    std::string url;
    long requests = 10000;
    long concurrency = 64;
};

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "bench_requests: %s\nusage: bench_requests requests --url URL [--requests N] "
                         "[--concurrency C]\n", why);
    std::exit(2);
}

Options options(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "requests") fail("the mode must be \"requests\"");
    Options o;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url") o.url = value;
        else if (key == "--requests") o.requests = std::stol(value);
        else if (key == "--concurrency") o.concurrency = std::stol(value);
        else fail("unknown option");
    }
    if (o.url.empty() || o.requests <= 0 || o.concurrency <= 0) fail("a URL and positive counts are needed");
    return o;
}

rusage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

double cpuSeconds() {
    const rusage ru = usage();
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    const Options o = options(argc, argv);
    auto configuration = dz::ephemeralConfiguration();
    // As many connections as requests in flight, as the baseline has.
    configuration.httpMaximumConnectionsPerHost = static_cast<int>(o.concurrency);
    // BENCH_NO_MONITORS=1 leaves out the session's default monitors, to see their share.
    std::optional<std::vector<std::shared_ptr<dz::EventMonitor>>> monitors;
    if (const char* off = std::getenv("BENCH_NO_MONITORS"); off && std::string_view(off) == "1") monitors.emplace();
    auto session = dz::Session::make(configuration, nullptr, nullptr, true, nullptr, nullptr, {}, monitors);
    const auto handlers = platform::DispatchQueue::serial("bench.handlers");
    const auto urlRequest = platform::URLRequest(platform::URL::make(o.url));

    std::atomic<long> started{0}, ok{0}, failed{0}, bytes{0}, finished{0};
    std::mutex lock;
    std::condition_variable done;

    std::function<void()> startOne = [&] {
        dz::request(session, urlRequest)
            ->addDataResponseHandler(
                handlers, nullptr, dz::ResponseSerializerSettings::defaultEmptyResponseCodes(),
                dz::ResponseSerializerSettings::defaultEmptyRequestMethods(),
                [&](const dz::DataResponse<platform::Data, dz::DZError>& response) {
                    // The body is looked at where the response keeps it, not copied out.
                    const platform::Data* body = response.result.valuePointer();
                    if (body && response.response && response.response->statusCode() == 200) {
                        ++ok;
                        bytes += static_cast<long>(body->size());
                    } else {
                        ++failed;
                    }
                    if (started.fetch_add(1) < o.requests) startOne();
                    if (finished.fetch_add(1) + 1 == o.requests) {
                        std::lock_guard guard(lock);
                        done.notify_all();
                    }
                });
    };

    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    const long first = std::min(o.concurrency, o.requests);
    started = first;
    for (long i = 0; i < first; ++i) startOne();
    {
        std::unique_lock guard(lock);
        done.wait(guard, [&] { return finished.load() >= o.requests; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuStart;

    auto headers = nlohmann::json::array();
    for (const auto& [name, value] : configuration.httpAdditionalHeaders) headers.push_back(name + ": " + value);
    std::printf("{\"program\":\"bench_requests\",\"mode\":\"requests\",\"requests\":%ld,\"concurrency\":%ld,"
                "\"ok\":%ld,\"failed\":%ld,\"bytes\":%ld,\"seconds\":%.6f,\"requests_per_second\":%.1f,"
                "\"cpu_seconds\":%.6f,\"peak_rss_kib\":%ld,\"headers\":%s}\n",
                o.requests, o.concurrency, ok.load(), failed.load(), bytes.load(), seconds,
                seconds > 0 ? static_cast<double>(o.requests) / seconds : 0.0, cpu, usage().ru_maxrss,
                headers.dump().c_str());
    std::fflush(stdout);
    // Leave without tearing the session down: its teardown is not what is measured.
    std::_Exit(failed.load() == 0 ? 0 : 1);
}
