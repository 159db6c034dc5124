#include "platform/urlsession/ResumeData.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::resume {
namespace {
constexpr const char* kFormat = "durizovad-resume";
constexpr int kVersion = 1;
} // namespace

Data encode(const Info& info) {
    nlohmann::json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["url"] = info.url;
    j["method"] = "GET";
    j["headers"] = nlohmann::json::array();
    for (const auto& [n, v] : info.headers) j["headers"].push_back({n, v});
    j["file"] = info.fileName;
    j["bytes"] = info.bytesReceived;
    if (info.etag) j["etag"] = *info.etag;
    if (info.lastModified) j["lastModified"] = *info.lastModified;
    return dataFromString(j.dump());
}

std::optional<Info> decode(const Data& data) {
    auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        if (j.at("format").get<std::string>() != kFormat || j.at("version").get<int>() != kVersion) return std::nullopt;
        if (j.at("method").get<std::string>() != "GET") return std::nullopt;
        Info info;
        info.url = j.at("url").get<std::string>();
        for (const auto& h : j.at("headers")) info.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        info.fileName = j.at("file").get<std::string>();
        info.bytesReceived = j.at("bytes").get<std::int64_t>();
        if (j.contains("etag")) info.etag = j["etag"].get<std::string>();
        if (j.contains("lastModified")) info.lastModified = j["lastModified"].get<std::string>();
        if (info.bytesReceived <= 0 || (!info.etag && !info.lastModified)) return std::nullopt;
        return info;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

FileCheck checkFile(const Info& info, const std::string& folder) {
    const std::string& name = info.fileName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return {std::nullopt, "The resume data names a file outside the download folder."};
    std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {std::nullopt, "The partial download file is missing."};
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
        return {std::nullopt, "The partial download file is not a regular file."};
    if (st.st_uid != geteuid()) return {std::nullopt, "The partial download file belongs to another user."};
    if (st.st_size != info.bytesReceived)
        return {std::nullopt, "The partial download file does not have the recorded length."};
    return {path, {}};
}

std::optional<std::string> ifRangeValue(const Info& info) {
    if (info.etag && info.etag->rfind("W/", 0) != 0) return info.etag;
    return info.lastModified;
}

} // namespace platform::resume
