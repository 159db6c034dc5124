/*
 * Decides whether parameters go in the URL query or the body, and adds a Content-Type header only
 * when the request's headers report none.
 */
#include "net/coding/ParameterDestination.hpp"

#include "net/core/URLRequestExtensions.hpp"

namespace dz {

bool placesParametersInURL(ParameterDestination destination, const HTTPMethod& method) {
    switch (destination) {
    case ParameterDestination::methodDependent:
        return method == HTTPMethod::get() || method == HTTPMethod::head() || method == HTTPMethod::delete_();
    case ParameterDestination::queryString: return true;
    case ParameterDestination::httpBody: return false;
    }
    // Reached only for a value outside the three named ones, which then goes to the body.
    return false;
}

void setContentTypeIfMissing(platform::URLRequest& request, std::string_view contentType) {
    HTTPHeaders fields = headers(request);
    if (fields.valueForName("Content-Type")) return;
    fields.update(HTTPHeader::contentType(std::string(contentType)));
    setHeaders(request, fields);
}

} // namespace dz
