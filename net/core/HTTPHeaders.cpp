/*
 * Builds header values for HTTP requests and keeps them in an ordered, case-insensitive
 * collection. The value builders cover Basic and Bearer authorization, q-weighted lists,
 * Accept-Language and User-Agent. The standard headers are computed once, on first use, from the
 * current process and then reused. Every insertion into HTTPHeaders goes through replaceOrAppend,
 * which looks names up with indexOfName ignoring case. As a result, no two stored headers share a
 * name, and a repeated name replaces the earlier entry in its original position. Two hash
 * specialisations at the end combine name, value and order.
 */
#include "net/core/HTTPHeaders.hpp"

#include "net/core/DZInfo.hpp"
#include "net/core/Describe.hpp"
#include "net/core/Text.hpp"
#include "platform/foundation/Fatal.hpp"

#include <algorithm>

namespace dz {

std::string HTTPHeader::description() const { return name + ": " + value; }

HTTPHeader HTTPHeader::accept(std::string v) { return {"Accept", std::move(v)}; }
HTTPHeader HTTPHeader::acceptCharset(std::string v) { return {"Accept-Charset", std::move(v)}; }
HTTPHeader HTTPHeader::acceptLanguage(std::string v) { return {"Accept-Language", std::move(v)}; }
HTTPHeader HTTPHeader::acceptEncoding(std::string v) { return {"Accept-Encoding", std::move(v)}; }
HTTPHeader HTTPHeader::authorization(std::string v) { return {"Authorization", std::move(v)}; }
HTTPHeader HTTPHeader::contentDisposition(std::string v) { return {"Content-Disposition", std::move(v)}; }
HTTPHeader HTTPHeader::contentEncoding(std::string v) { return {"Content-Encoding", std::move(v)}; }
HTTPHeader HTTPHeader::contentType(std::string v) { return {"Content-Type", std::move(v)}; }
HTTPHeader HTTPHeader::userAgent(std::string v) { return {"User-Agent", std::move(v)}; }
HTTPHeader HTTPHeader::websocketProtocol(std::string v) { return {"Sec-WebSocket-Protocol", std::move(v)}; }

HTTPHeader HTTPHeader::authorizationBasic(std::string_view username, std::string_view password) {
    std::string credential;
    credential.append(username).append(":").append(password);
    // Username and password are joined with a colon before encoding, so "user" and "pw" encode
    // "user:pw".
    return authorization("Basic " + text::base64(credential));
}

HTTPHeader HTTPHeader::authorizationBearer(std::string_view bearerToken) {
    return authorization("Bearer " + std::string(bearerToken));
}

// Weights fall by 0.1 per position. For example, {"br", "gzip", "deflate"} gives "br;q=1.0,
// gzip;q=0.9, deflate;q=0.8".
std::string qualityValueList(const std::vector<std::string>& tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Multiply, then add, as two roundings: 0.7 comes out as 0.7, not 0.7000000000000001.
        volatile double step = static_cast<double>(i) * -0.1;
        double quality = step + 1.0;
        if (i) out += ", ";
        out += tokens[i] + ";q=" + describe(quality);
    }
    return out;
}

std::string HTTPHeader::acceptLanguageValue(const std::vector<std::string>& preferredLanguages) {
    // The header must name at least one language; with no preference known
    // (no locale, or the C locale), that is English, the language of the
    // C locale's messages.
    if (preferredLanguages.empty()) return qualityValueList({"en"});
    // At most six languages are kept, so the lowest weight sent is 0.5.
    std::vector<std::string> first(preferredLanguages.begin(),
                                   preferredLanguages.begin() + std::min<std::size_t>(preferredLanguages.size(), 6));
    return qualityValueList(first);
}

namespace {

// Program names and versions come from outside (the command line, the
// program's own description) and go into a header line: control characters
// there would end the header early, so they are dropped.
std::string withoutControlCharacters(std::string text) {
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    return text;
}

} // namespace

std::string HTTPHeader::userAgentValue(const platform::ProcessInfo& process) {
    const std::string unknown = "Unknown";
    const auto& info = process.programInfo;
    std::string executable;
    // A program name from the program's own information wins. Otherwise the name comes from the
    // first argument, and if neither gives a name, "Unknown" is used.
    if (info && info->executable) {
        executable = *info->executable;
    } else if (!process.arguments.empty()) {
        // The last non-empty piece of the first argument split on "/".
        std::string_view arg0 = process.arguments.front();
        while (!arg0.empty() && arg0.back() == '/') arg0.remove_suffix(1);
        auto slash = arg0.rfind('/');
        executable = std::string(slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1));
    }
    if (executable.empty()) executable = unknown;
    // Reads one optional field through a pointer to member. A missing program info or an unset
    // field gives "Unknown".
    auto field = [&](const std::optional<std::string> platform::ProgramInfo::*member) {
        return info && (*info).*member ? *((*info).*member) : unknown;
    };
    const auto& v = process.operatingSystemVersion;
    std::string osNameVersion = (process.operatingSystemName.empty() ? unknown : process.operatingSystemName) + " " +
                                std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." +
                                std::to_string(v.patchVersion);
    // Example: the program "app" with version "1.2", no identifier, build "7", on Linux 6.1.0
    // gives "app/1.2 (Unknown; build:7; Linux 6.1.0) Durizovad/" followed by the library version.
    // Control characters are stripped only from the part before the library suffix.
    return withoutControlCharacters(executable + "/" + field(&platform::ProgramInfo::version) + " (" +
                                    field(&platform::ProgramInfo::identifier) + "; build:" +
                                    field(&platform::ProgramInfo::build) + "; " + osNameVersion + ") ") +
           "Durizovad/" + std::string(DZInfo::version);
}

const HTTPHeader& HTTPHeader::standardAcceptEncoding() {
    // The function-local static is built on the first call. Every later call returns that same
    // object.
    static const HTTPHeader header = acceptEncoding(qualityValueList({"br", "gzip", "deflate"}));
    return header;
}

const HTTPHeader& HTTPHeader::standardAcceptLanguage() {
    // The preferred languages are read once. Changes to them after the first call are not
    // reflected in the header.
    static const HTTPHeader header =
        acceptLanguage(acceptLanguageValue(platform::ProcessInfo::current().preferredLanguages));
    return header;
}

const HTTPHeader& HTTPHeader::standardUserAgent() {
    static const HTTPHeader header = userAgent(userAgentValue(platform::ProcessInfo::current()));
    return header;
}

HTTPHeaders::HTTPHeaders(std::initializer_list<HTTPHeader> headers) {
    // A later header whose name matches an earlier one, in any case, replaces it at the earlier
    // position. For example, {"Accept: a", "accept: b"} leaves just "accept: b" at position 0.
    for (const auto& h : headers) replaceOrAppend(h);
}

HTTPHeaders::HTTPHeaders(const std::vector<HTTPHeader>& headers) {
    for (const auto& h : headers) replaceOrAppend(h);
}

HTTPHeaders::HTTPHeaders(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [name, value] : pairs) replaceOrAppend({name, value});
}

HTTPHeaders::HTTPHeaders(const Dictionary& dictionary) { updateFromDictionary(dictionary); }

void HTTPHeaders::updateFromDictionary(const Dictionary& dictionary) {
    for (const auto& [name, value] : dictionary) replaceOrAppend({name, value});
}

void HTTPHeaders::add(std::string name, std::string value) { replaceOrAppend({std::move(name), std::move(value)}); }
void HTTPHeaders::add(HTTPHeader header) { replaceOrAppend(std::move(header)); }
void HTTPHeaders::update(std::string name, std::string value) { replaceOrAppend({std::move(name), std::move(value)}); }
void HTTPHeaders::update(HTTPHeader header) { replaceOrAppend(std::move(header)); }

void HTTPHeaders::remove(std::string_view name) {
    // Because names are unique, at most one entry matches, and removing an absent name does
    // nothing.
    if (auto i = indexOfName(name)) headers_.erase(headers_.begin() + static_cast<std::ptrdiff_t>(*i));
}

std::optional<std::string> HTTPHeaders::valueForName(std::string_view name) const {
    if (auto i = indexOfName(name)) return headers_[*i].value;
    return std::nullopt;
}

// Passing no value removes the header, so set(name, nullopt) is the same as remove(name).
void HTTPHeaders::set(std::string_view name, std::optional<std::string> value) {
    if (value)
        replaceOrAppend({std::string(name), std::move(*value)});
    else
        remove(name);
}

void HTTPHeaders::sort() {
    std::vector<std::pair<std::string, HTTPHeader>> keyed;
    keyed.reserve(headers_.size());
    // Each header is moved into the keyed list, which leaves headers_ holding moved-from entries
    // until the clear below. Sorting on the lowercased name puts "Accept" before "content-type"
    // regardless of case.
    for (auto& h : headers_) keyed.emplace_back(text::lowercased(h.name), std::move(h));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    headers_.clear();
    for (auto& k : keyed) headers_.push_back(std::move(k.second));
}

HTTPHeaders HTTPHeaders::sorted() const {
    HTTPHeaders copy = *this;
    copy.sort();
    return copy;
}

HTTPHeaders::Dictionary HTTPHeaders::dictionary() const {
    Dictionary d;
    // Names keep the case they were stored with. They are unique ignoring case, so no key
    // overwrites another here.
    for (const auto& h : headers_) d[h.name] = h.value;
    return d;
}

const HTTPHeader& HTTPHeaders::at(std::size_t position) const {
    // Indexing outside the stored headers stops the program through the precondition check instead
    // of reading past the end.
    platform::precondition(position < headers_.size(), "HTTPHeaders: position out of range");
    return headers_[position];
}

std::vector<std::string> HTTPHeaders::lines() const {
    std::vector<std::string> out;
    out.reserve(headers_.size());
    for (const auto& h : headers_) out.push_back(h.description());
    return out;
}

std::string HTTPHeaders::description() const {
    std::string out;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        if (i) out += '\n';
        out += headers_[i].description();
    }
    return out;
}

const HTTPHeaders& HTTPHeaders::standardHeaders() {
    // The three standard headers have different names, so the collection holds all three in this
    // order.
    static const HTTPHeaders headers{HTTPHeader::standardAcceptEncoding(), HTTPHeader::standardAcceptLanguage(),
                                     HTTPHeader::standardUserAgent()};
    return headers;
}

// This is the single path that enforces unique names. A replacement takes the new header's name
// spelling as well as its value.
void HTTPHeaders::replaceOrAppend(HTTPHeader header) {
    if (auto i = indexOfName(header.name))
        headers_[*i] = std::move(header);
    else
        headers_.push_back(std::move(header));
}

std::optional<std::size_t> HTTPHeaders::indexOfName(std::string_view name) const {
    // The search is linear and lowercases every stored name on each lookup. Every add, update,
    // remove and read costs time in proportion to the number of headers.
    const std::string wanted = text::lowercased(name);
    for (std::size_t i = 0; i < headers_.size(); ++i)
        if (text::lowercased(headers_[i].name) == wanted) return i;
    return std::nullopt;
}

} // namespace dz

std::size_t std::hash<dz::HTTPHeader>::operator()(const dz::HTTPHeader& h) const noexcept {
    std::size_t seed = std::hash<std::string>()(h.name);
    // This mixes the value's hash into the name's hash, so the result depends on both strings and
    // on the case of the name.
    seed ^= std::hash<std::string>()(h.value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

std::size_t std::hash<dz::HTTPHeaders>::operator()(const dz::HTTPHeaders& hs) const noexcept {
    // Seeding with the count and combining in stored order means the same headers in a different
    // order usually hash differently.
    std::size_t seed = hs.size();
    for (const auto& h : hs)
        seed ^= std::hash<dz::HTTPHeader>()(h) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
