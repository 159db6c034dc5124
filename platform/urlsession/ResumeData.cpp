#include "platform/urlsession/ResumeData.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::resume {
namespace {
constexpr const char* kFormat = "durizovad-resume";
constexpr int kVersion = 1;

// JSON text holds only UTF-8, but what is kept here comes from servers and
// callers as raw bytes (an ETag or a header value in Latin-1): such a text
// is kept as the list of its byte values instead, so that every byte comes
// back as it was.
nlohmann::json bytesOf(const std::string& text) {
    nlohmann::json value = text;
    try {
        (void)value.dump();
        return value;
    } catch (const nlohmann::json::type_error&) {
        nlohmann::json bytes = nlohmann::json::array();
        for (unsigned char c : text) bytes.push_back(c);
        return bytes;
    }
}

// A whole number within [least, most], or nothing. Resume data may come
// damaged or made up: a fraction, or a number past the field's range, is
// refused rather than cut down (a double beyond the range would not even
// convert defined).
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value, std::int64_t least, std::int64_t most) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(most)) return std::nullopt;
        return static_cast<std::int64_t>(n) >= least ? std::optional<std::int64_t>(static_cast<std::int64_t>(n))
                                                     : std::nullopt;
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto n = value.get<std::int64_t>();
    if (n < least || n > most) return std::nullopt;
    return n;
}

std::string textOf(const nlohmann::json& value) {
    if (!value.is_array()) return value.get<std::string>();
    std::string text;
    text.reserve(value.size());
    for (const auto& byte : value) {
        const auto b = wholeNumber(byte, 0, 255);
        if (!b) throw std::invalid_argument("not a byte");
        text += static_cast<char>(*b);
    }
    return text;
}
} // namespace

Data encode(const Info& info) {
    nlohmann::json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["url"] = bytesOf(info.url);
    j["method"] = "GET";
    j["headers"] = nlohmann::json::array();
    for (const auto& [n, v] : info.headers) j["headers"].push_back({bytesOf(n), bytesOf(v)});
    j["file"] = bytesOf(info.fileName);
    j["bytes"] = info.bytesReceived;
    if (info.etag) j["etag"] = bytesOf(*info.etag);
    if (info.lastModified) j["lastModified"] = bytesOf(*info.lastModified);
    return dataFromString(j.dump());
}

std::optional<Info> decode(const Data& data) {
    auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        if (j.at("format").get<std::string>() != kFormat || wholeNumber(j.at("version"), kVersion, kVersion) != kVersion)
            return std::nullopt;
        if (j.at("method").get<std::string>() != "GET") return std::nullopt;
        Info info;
        info.url = textOf(j.at("url"));
        for (const auto& h : j.at("headers")) info.headers.emplace_back(textOf(h.at(0)), textOf(h.at(1)));
        info.fileName = textOf(j.at("file"));
        const auto bytes = wholeNumber(j.at("bytes"), 1, std::numeric_limits<std::int64_t>::max());
        if (!bytes) return std::nullopt;
        info.bytesReceived = *bytes;
        if (j.contains("etag")) info.etag = textOf(j["etag"]);
        if (j.contains("lastModified")) info.lastModified = textOf(j["lastModified"]);
        if (info.bytesReceived <= 0 || (!info.etag && !info.lastModified)) return std::nullopt;
        return info;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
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

bool validatorFitsAField(const Info& info) {
    const auto validator = ifRangeValue(info);
    return validator && HTTPHeaderFields::isValidValue(*validator);
}

} // namespace platform::resume
