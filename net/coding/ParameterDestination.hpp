#pragma once
#include "net/core/HTTPMethod.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <string_view>

namespace dz {

// Where encoded parameters go: the URL's query or the body.
enum class ParameterDestination { methodDependent, queryString, httpBody };

// methodDependent: the query for exactly "GET", "HEAD" and "DELETE" (letter
// case counts), the body for every other method.
bool placesParametersInURL(ParameterDestination destination, const HTTPMethod& method);

// Sets "Content-Type" only when the request has none under any spelling.
void setContentTypeIfMissing(platform::URLRequest& request, std::string_view contentType);

} // namespace dz
