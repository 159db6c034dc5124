#pragma once
#include "net/coding/Validation.hpp"
#include "net/core/Request.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

// The caller's look at a response head before its body, shared by the
// request kinds that receive bodies: the handler answers allow or cancel.
using HTTPResponseDispositionHandler =
    std::function<void(const std::shared_ptr<const platform::HTTPURLResponse>&,
                       std::function<void(Request::ResponseDisposition)> completion)>;
using PlainHTTPResponseHandler = std::function<void(const std::shared_ptr<const platform::HTTPURLResponse>&)>;
// Answers the platform (through the session delegate) once.
using PlatformResponseCompletion = std::function<void(Request::ResponseDisposition)>;

struct HTTPResponseHandlerEntry {
    platform::DispatchQueuePtr queue;
    HTTPResponseDispositionHandler handler;
};

// A handler that looks and always answers allow.
HTTPResponseDispositionHandler allowingHTTPResponseHandler(PlainHTTPResponseHandler handler);

// Without a handler the platform is told allow on `underlyingQueue`. With one,
// the handler runs on its queue and the platform hears nothing until it has
// answered; a cancel runs `markCancelled` first. The platform's completion
// always runs on `underlyingQueue`.
void answerHTTPResponse(const std::optional<HTTPResponseHandlerEntry>& entry,
                        const std::shared_ptr<const platform::HTTPURLResponse>& response,
                        platform::DispatchQueuePtr underlyingQueue, std::function<void()> markCancelled,
                        PlatformResponseCompletion completion);

} // namespace dz

namespace dz {

// What the request kinds that receive a body share: the caller's look at the
// response head, and the guard every validator run goes through.
template <class Derived>
class BodyReceivingRequest : public Request {
public:
    using Request::Request;

    void handleHTTPResponse(const std::shared_ptr<const platform::HTTPURLResponse>& response,
                            PlatformResponseCompletion completion) override {
        const auto entry = httpResponseHandler_.read([](const auto& e) { return e; });
        // Only a handler of the caller's can cancel; without one nothing is
        // made for it.
        std::function<void()> markCancelled;
        if (entry)
            markCancelled = [self = selfAsDerived()] {
                // Straight to cancelled: the platform cancels the task itself
                // once it hears the answer.
                self->withState([](MutableState& s) {
                    s.state = State::cancelled;
                    if (!s.error) s.error = DZError::explicitlyCancelled();
                });
            };
        answerHTTPResponse(entry, response, underlyingQueue(), std::move(markCancelled), std::move(completion));
    }

    // The handler sees the head of every attempt's response; a later
    // registration replaces the earlier one.
    std::shared_ptr<Derived> setHTTPResponseHandler(platform::DispatchQueuePtr queue,
                                                    HTTPResponseDispositionHandler handler) {
        // An empty callable is nobody to ask: the response is allowed.
        if (!handler) handler = allowingHTTPResponseHandler(nullptr);
        httpResponseHandler_.write(
            [&](auto& e) { e = HTTPResponseHandlerEntry{platform::queueOrMain(std::move(queue)), std::move(handler)}; });
        return selfAsDerived();
    }
    std::shared_ptr<Derived> setHTTPResponseHandler(platform::DispatchQueuePtr queue, PlainHTTPResponseHandler handler) {
        return setHTTPResponseHandler(std::move(queue), allowingHTTPResponseHandler(std::move(handler)));
    }

protected:
    std::shared_ptr<Derived> selfAsDerived() { return std::static_pointer_cast<Derived>(shared_from_this()); }

    // Appends a validator that holds the request weakly. It does nothing once
    // the request has an error or when the last task has no HTTP response;
    // otherwise `validate(self, request, response)` runs, a failure becomes
    // the request's error (a DZError as it is, anything else as
    // customValidationFailed), and `report(self, request, response, result)`
    // tells the monitor.
    template <class Validate, class Report>
    void appendCheckedValidator(Validate validate, Report report) {
        std::weak_ptr<Derived> weak = selfAsDerived();
        appendValidator([weak, validate = std::move(validate), report = std::move(report)] {
            const auto self = weak.lock();
            if (!self || self->error()) return;
            const auto task = self->lastTask();
            const auto response =
                std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task ? task->response() : nullptr);
            if (!response) return;
            const auto request = self->lastRequest();
            const auto result = validation::catching([&] { return validate(*self, request, *response); });
            if (result.isFailure()) {
                const auto& error = result.error();
                self->setError(DZError::castFromErrorOrDefault(error, [&] {
                    return DZError::responseValidationFailed(
                        DZError::ResponseValidationFailureReason::customValidationFailed(error));
                }));
            }
            report(self, request, response, result);
        });
    }

private:
    Protected<std::optional<HTTPResponseHandlerEntry>> httpResponseHandler_;
};

} // namespace dz
