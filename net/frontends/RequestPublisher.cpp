/*
 * Cancels a request unless it is already handing out after its end; a download is cancelled
 * without producing resume data.
 */
#include "net/frontends/RequestPublisher.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "net/requests/DownloadRequest.hpp"

namespace dz::detail {

void cancelPlainly(Request& request) {
    if (!request.isHandingOutAfterItsEnd()) request.cancel();
}
void cancelPlainly(DownloadRequest& request) {
    if (!request.isHandingOutAfterItsEnd()) request.cancelProducingResumeData(false);
}

} // namespace dz::detail
