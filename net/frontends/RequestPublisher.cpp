#include "net/frontends/RequestPublisher.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "net/requests/DownloadRequest.hpp"

namespace dz::detail {

// A consumer that lets go of a request that has ended already (it came
// after the end, and its handler's completion is still being handed out)
// leaves the request as it ended.
void cancelPlainly(Request& request) {
    if (isStillRunning(request)) request.cancel();
}
void cancelPlainly(DownloadRequest& request) {
    if (isStillRunning(request)) request.cancelProducingResumeData(false);
}

} // namespace dz::detail
