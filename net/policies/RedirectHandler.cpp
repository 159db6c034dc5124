/*
 * Builds one shared follow and one shared refuse Redirector, and turns a Redirector's Behavior
 * into the single answer it gives for each redirect.
 */
#include "net/policies/RedirectHandler.hpp"

#include "platform/foundation/HandlerOrNothing.hpp"

namespace dz {

// Made on the first call and kept for the life of the process, so every call returns the same
// object.
const std::shared_ptr<Redirector>& Redirector::follow() {
    static const auto shared = std::make_shared<Redirector>(Behavior::follow());
    return shared;
}

const std::shared_ptr<Redirector>& Redirector::doNotFollow() {
    static const auto shared = std::make_shared<Redirector>(Behavior::doNotFollow());
    return shared;
}

// These factories return those same shared Redirector objects, converted to base-class pointers.
std::shared_ptr<RedirectHandler> RedirectHandler::follow() { return Redirector::follow(); }
std::shared_ptr<RedirectHandler> RedirectHandler::doNotFollow() { return Redirector::doNotFollow(); }

void Redirector::handleRedirect(const std::shared_ptr<platform::URLSessionTask>& task,
                                const platform::URLRequest& request,
                                const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                Completion completion) {
    // An empty completion is nobody to answer; a modifying callback still runs.
    completion = platform::handlerOrNothing(std::move(completion));
    switch (behavior_.kind()) {
    case Behavior::Case::follow:
        completion(request);
        break;
    case Behavior::Case::doNotFollow:
        completion(std::nullopt);
        break;
    case Behavior::Case::modify:
        // The modifier is never empty in this case, because Behavior::modify turns an empty one
        // into follow; its result is passed on unchanged, so returning none refuses the redirect.
        completion(behavior_.modifier()(task, request, response));
        break;
    }
}

} // namespace dz
