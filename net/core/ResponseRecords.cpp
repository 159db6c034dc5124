/*
 * Builds the text of the response records' debug descriptions. It joins labelled blocks for the
 * request, the response, the durations and the result, one per line. Nested blocks are indented
 * under their parent with `text::indented`.
 */
#include "net/core/ResponseRecords.hpp"

#include "net/core/Text.hpp"
#include "net/core/URLRequestExtensions.hpp"

namespace dz::records {

std::string headersBlock(const HTTPHeaders& headers) {
    if (headers.empty()) return "[Headers]: None";
    // The headers are sorted first, so the same headers always print in the same order.
    return "[Headers]:\n    " + text::indented(headers.sorted().description());
}

std::string bodyBlock(const std::optional<platform::Data>& body, const HTTPHeaders& headers) {
    // A missing body and an empty body both print as "None".
    if (!body || body->empty()) return "[Body]: None";
    const std::string size = "[Body]: " + describeByteCount(body->size());
    if (body->size() > maximumPrintedBodyLength) return size;
    const auto contentType = headers.valueForName("Content-Type");
    if (!contentType) return size;
    // This is a case-sensitive substring test. "application/json; charset=utf-8" prints its body,
    // while "image/png" or a missing Content-Type prints the size only.
    const bool printable = contentType->find("json") != std::string::npos ||
                           contentType->find("xml") != std::string::npos ||
                           contentType->find("text") != std::string::npos;
    if (!printable) return size;
    // The body is decoded as UTF-8 and trimmed before it is indented.
    return "[Body]:\n    " + text::indented(text::trimmingWhitespaceAndNewlines(text::decodeUTF8(*body)));
}

std::string requestBlock(const platform::URLRequest& request) {
    const HTTPHeaders requestHeaders = headers(request);
    const std::string summary =
        request.httpMethod() + " " + (request.url ? request.url->absoluteString() : std::string("url: nil"));
    return "[Request]: " + summary + "\n    " + text::indented(headersBlock(requestHeaders)) + "\n    " +
           text::indented(bodyBlock(request.httpBody, requestHeaders));
}

// A null `body` omits the body block (downloads). A pointer to an empty optional prints "[Body]:
// None".
std::string responsePart(const platform::HTTPURLResponsePtr& response, const std::optional<platform::Data>* body) {
    if (!response) return "[Response]: None";
    const HTTPHeaders responseHeaders = headers(*response);
    std::string out = "[Response]:\n    [Status Code]: " + std::to_string(response->statusCode()) + "\n    " +
                      text::indented(headersBlock(responseHeaders));
    if (body) out += "\n    " + text::indented(bodyBlock(*body, responseHeaders));
    return out;
}

std::string networkDuration(const TaskMetricsPtr& metrics) {
    if (!metrics) return "None";
    return describe(metrics->taskInterval.duration.count()) + "s";
}

std::string dataDebugDescription(const std::optional<platform::URLRequest>& request,
                                 const platform::HTTPURLResponsePtr& response,
                                 const std::optional<platform::Data>& data, const TaskMetricsPtr& metrics,
                                 double serializationDuration, const std::string& resultText) {
    // Without a request, the response, body and durations are left out entirely.
    if (!request) return "[Request]: None\n[Result]: " + resultText;
    return requestBlock(*request) + "\n" + responsePart(response, &data) +
           "\n[Network Duration]: " + networkDuration(metrics) +
           "\n[Serialization Duration]: " + describe(serializationDuration) + "s\n[Result]: " + resultText;
}

std::string downloadDebugDescription(const std::optional<platform::URLRequest>& request,
                                     const platform::HTTPURLResponsePtr& response,
                                     const std::optional<platform::URL>& fileURL,
                                     const std::optional<platform::Data>& resumeData, const TaskMetricsPtr& metrics,
                                     double serializationDuration, const std::string& resultText) {
    if (!request) return "[Request]: None\n[Result]: " + resultText;
    // Passing null leaves out the response body block. The file's path and the resume data's size
    // are listed instead.
    return requestBlock(*request) + "\n" + responsePart(response, nullptr) +
           "\n[File URL]: " + (fileURL ? fileURL->filePath() : std::string("None")) +
           "\n[Resume Data]: " + (resumeData ? describeByteCount(resumeData->size()) : std::string("None")) +
           "\n[Network Duration]: " + networkDuration(metrics) +
           "\n[Serialization Duration]: " + describe(serializationDuration) + "s\n[Result]: " + resultText;
}

} // namespace dz::records
