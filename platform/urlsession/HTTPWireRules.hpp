#pragma once
// Rules the transfer engine applies to requests and responses on the wire.
// Internal to platform/urlsession.
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/URLSessionConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::wire {

// Why the request must not be sent, or nothing when it may: a method that is
// not a token, or a header field that could split the request.
std::optional<std::string> requestProblem(const URLRequest& request);
// The same for header fields alone (the session's additional fields).
std::optional<std::string> fieldsProblem(const std::vector<HTTPHeaderFields::Field>& fields);

// The request a redirect proposes, or nothing when the response is not a
// followable redirect (no Location, or a status outside 301-303, 307, 308).
// 303 (except for HEAD) and POST on 301/302 become a GET without body;
// Authorization and Cookie are dropped when the origin changes (the session's
// stored cookies are chosen again for the new URL).
std::optional<URLRequest> proposedRedirect(const URLRequest& request, const HTTPURLResponse& response);

// Origin of a URL as scheme://host:port with the default port filled in.
std::string origin(const URL& url);

// One challenge of a WWW-Authenticate header that the engine answers itself.
struct AuthChallenge {
    std::string method; // one of the URLAuthenticationMethod names
    std::optional<std::string> realm;
};
// The first Basic or Digest challenge of a 401 (Digest preferred).
std::optional<AuthChallenge> authChallenge(const HTTPURLResponse& response);

// The header fields a request goes out with: the session's additional headers,
// then the request's own (which win, by name without case), then the session's
// cookies for the URL when the configuration and the request both want them.
// Without `sessionCredentials` (a redirect left the origin the session's fields
// were meant for) the session's Authorization and Cookie fields stay behind.
HTTPHeaderFields outgoingHeaders(const URLSessionConfiguration& configuration, const URLRequest& request,
                                 bool sessionCredentials = true);
// The Cookie field the session's storage adds to a request going out with
// `fields`: none when the configuration or the request turns cookies off, when
// `fields` has a Cookie field already, or when no stored cookie matches.
std::optional<std::string> storedCookies(const URLSessionConfiguration& configuration, const URLRequest& request,
                                         const HTTPHeaderFields& fields);

// The value of the directive `name` in a Cache-Control (or Pragma) field: ""
// for one without a value, nothing when absent. A directive is found by its
// whole name, ignoring case, never inside another's name (`x-max-age`) or a
// quoted value; a quoted value comes without its quotes.
std::optional<std::string_view> cacheDirective(std::string_view field, std::string_view name);
// A directive's number of seconds: digits alone, the largest number for more
// than it holds, 0 for anything else.
long long directiveSeconds(std::string_view value);

// The byte range a 206 answer carries ("bytes first-last/total", the total
// may be "*"): nothing unless every number is plain digits within range, the
// range is not reversed and, with a known total, lies inside it.
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t total = -1; // -1: not told
};
std::optional<ContentRange> contentRange(std::string_view value);

// True when the fields carry a Content-Length that is no length: not plain
// digits within 63 bits, or a list (or repeated field) of differing lengths.
// curl would frame such a body by a prefix of the text or read it to the
// close. Under chunked coding the field is ignored, so it is never wrong.
bool hasInvalidContentLength(const HTTPHeaderFields& fields);

// How long a request may wait for more bytes, in seconds: the request's own
// interval when it set one, else the session's, else (when the session's is
// no length of time) the standard 60 s.
double idleTimeout(const URLSessionConfiguration& configuration, const URLRequest& request);
// A limit in seconds as the milliseconds curl and waits take: at least 1, at
// most about 24 days, which also stands for limits too long to count (infinite).
long milliseconds(double seconds);

// Maps a transfer failure to the platform's code. `curlCode` is the CURLcode;
// `verifyResult` the OpenSSL verify code of a refused certificate (0 if none).
URLError::Code errorCodeFor(int curlCode, long verifyResult, int osErrno);

} // namespace platform::wire
