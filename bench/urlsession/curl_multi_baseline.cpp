// The yardstick for the URL loading benchmarks: the plainest libcurl multi loop
// that does the same work. It keeps <concurrency> transfers in flight until
// <requests> GETs have finished and prints one JSON line (see bench/README.md).
//
//   curl_multi_baseline requests --url URL [--requests N] [--concurrency C] [--cainfo PEM]
//                       [--header "Name: value"]... [--accept-encoding LIST|decodable]
//
// Each --header is sent with every request; an Accept-Encoding header also
// turns on curl's decoding of what it asks for, as a client that sends it must.
// It goes out as a header line of its own: curl then skips building its own
// line for the encodings, the cheaper way to send the same request.
// --accept-encoding sends that header with the LIST given, or with every
// encoding this libcurl decodes ("decodable"), as a client does that takes
// any encoding it can decode.
#include <curl/curl.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Args {
    std::string url;
    std::string caInfo;
    std::vector<std::string> headers;
    long requests = 10000;
    long concurrency = 64;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "curl_multi_baseline: %s\n"
                 "usage: curl_multi_baseline requests --url URL [--requests N] [--concurrency C] "
                 "[--cainfo PEM] [--header \"Name: value\"]... [--accept-encoding LIST|decodable]\n",
                 why);
    std::exit(2);
}

long positive(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v <= 0) usage("counts must be positive integers");
    return v;
}

// The encodings this libcurl decodes.
std::string decodable() {
    const auto* info = curl_version_info(CURLVERSION_NOW);
    std::string list;
    auto add = [&](const char* name) { list += list.empty() ? name : std::string(", ") + name; };
    if (info->features & CURL_VERSION_LIBZ) {
        add("deflate");
        add("gzip");
    }
    if (info->features & CURL_VERSION_BROTLI) add("br");
    if (info->features & CURL_VERSION_ZSTD) add("zstd");
    return list.empty() ? "identity" : list;
}

Args parse(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "requests") usage("the mode must be \"requests\"");
    Args a;
    for (int i = 2; i < argc; i += 2) {
        std::string_view key = argv[i];
        if (i + 1 >= argc) usage("an option lacks its value");
        const char* value = argv[i + 1];
        if (key == "--url") {
            a.url = value;
        } else if (key == "--requests") {
            a.requests = positive(value);
        } else if (key == "--concurrency") {
            a.concurrency = positive(value);
        } else if (key == "--cainfo") {
            a.caInfo = value;
        } else if (key == "--header") {
            a.headers.push_back(value);
        } else if (key == "--accept-encoding") {
            a.headers.push_back("Accept-Encoding: " + (std::string_view(value) == "decodable" ? decodable()
                                                                                             : std::string(value)));
        } else {
            usage("unknown option");
        }
    }
    if (a.url.empty()) usage("--url is required");
    return a;
}

struct Transfer {
    CURL* easy = nullptr;
    curl_off_t bytes = 0;
};

size_t discard(char*, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->bytes += static_cast<curl_off_t>(size * n);
    return size * n;
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

long peakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

long pageFaults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt + ru.ru_majflt;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    CURLM* multi = curl_multi_init();

    curl_slist* headers = nullptr;
    std::string acceptEncoding;
    for (const auto& h : args.headers) {
        if (h.size() > 16 && strncasecmp(h.c_str(), "Accept-Encoding:", 16) == 0)
            acceptEncoding = h.substr(h.find_first_not_of(' ', 16));
        headers = curl_slist_append(headers, h.c_str());
    }

    const long inFlight = std::min(args.concurrency, args.requests);
    std::vector<Transfer> transfers(static_cast<size_t>(inFlight));
    for (auto& t : transfers) {
        t.easy = curl_easy_init();
        curl_easy_setopt(t.easy, CURLOPT_URL, args.url.c_str());
        curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
        if (!args.caInfo.empty()) curl_easy_setopt(t.easy, CURLOPT_CAINFO, args.caInfo.c_str());
        if (headers) curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
        if (!acceptEncoding.empty()) curl_easy_setopt(t.easy, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
    }

    const double cpuStart = cpuSeconds();
    const long faultsStart = pageFaults();
    const auto wallStart = std::chrono::steady_clock::now();
    long started = 0, ok = 0, failed = 0;
    curl_off_t bytes = 0;
    for (auto& t : transfers) {
        curl_multi_add_handle(multi, t.easy);
        ++started;
    }
    int running = 0;
    do {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            Transfer* t = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (msg->data.result == CURLE_OK && status == 200) {
                ++ok;
            } else {
                ++failed;
            }
            bytes += t->bytes;
            t->bytes = 0;
            curl_multi_remove_handle(multi, easy);
            if (started < args.requests) {
                curl_multi_add_handle(multi, easy);  // reuses its connection
                ++started;
                ++running;
            }
        }
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    } while (running > 0);

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuStart;
    const long faults = pageFaults() - faultsStart;
    for (auto& t : transfers) curl_easy_cleanup(t.easy);
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    curl_global_cleanup();

    std::printf(
        "{\"program\":\"curl_multi_baseline\",\"mode\":\"requests\",\"requests\":%ld,"
        "\"concurrency\":%ld,\"ok\":%ld,\"failed\":%ld,\"bytes\":%lld,\"seconds\":%.6f,"
        "\"requests_per_second\":%.1f,\"cpu_seconds\":%.6f,\"peak_rss_kib\":%ld,\"page_faults\":%ld}\n",
        args.requests, args.concurrency, ok, failed, static_cast<long long>(bytes), seconds,
        seconds > 0 ? static_cast<double>(ok + failed) / seconds : 0.0, cpu, peakRssKiB(), faults);
    return failed == 0 ? 0 : 1;
}
