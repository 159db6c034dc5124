#include "net/frontends/RequestPublisher.hpp"
#include "net/requests/DownloadRequest.hpp"

namespace dz::detail {

void cancelPlainly(Request& request) { request.cancel(); }
void cancelPlainly(DownloadRequest& request) { request.cancelProducingResumeData(false); }

} // namespace dz::detail
