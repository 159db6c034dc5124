/*
 * Defines the redirect policy interface and Redirector, its final implementation. A Redirector's
 * fixed Behavior picks one of three answers: pass the proposed request on, refuse with none, or
 * pass on what the modifier returns. RedirectHandler's follow and doNotFollow return Redirector's
 * shared instances.
 */
#pragma once
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

// Decides whether a redirection is followed: completing with a request
// follows it (possibly changed), with none refuses it. Exactly one answer.
class RedirectHandler {
public:
    using Completion = std::function<void(std::optional<platform::URLRequest>)>;
    virtual ~RedirectHandler() = default;
    virtual void handleRedirect(const std::shared_ptr<platform::URLSessionTask>& task,
                                const platform::URLRequest& request,
                                const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                Completion completion) = 0;

    static std::shared_ptr<RedirectHandler> follow();
    static std::shared_ptr<RedirectHandler> doNotFollow();
};

class Redirector final : public RedirectHandler {
public:
    using Modifier = std::function<std::optional<platform::URLRequest>(
        const std::shared_ptr<platform::URLSessionTask>&, const platform::URLRequest&,
        const std::shared_ptr<const platform::HTTPURLResponse>&)>;

    // A tagged value where case_ picks the answer and modifier_ is set only in the modify case.
    // The private constructor keeps the two consistent, because the static factories are the only
    // way to build one.
    class Behavior {
    public:
        enum class Case { follow, doNotFollow, modify };
        static Behavior follow() { return Behavior(Case::follow, {}); }
        static Behavior doNotFollow() { return Behavior(Case::doNotFollow, {}); }
        // An empty callable changes nothing: the redirect is followed as it is.
        static Behavior modify(Modifier modifier) {
            return modifier ? Behavior(Case::modify, std::move(modifier)) : follow();
        }
        Case kind() const { return case_; }
        const Modifier& modifier() const { return modifier_; }

    private:
        Behavior(Case c, Modifier m) : case_(c), modifier_(std::move(m)) {}
        Case case_;
        Modifier modifier_;
    };

    // The behavior is fixed at construction and has no setter, so a given Redirector always
    // answers the same way.
    explicit Redirector(Behavior behavior) : behavior_(std::move(behavior)) {}
    const Behavior& behavior() const { return behavior_; }

    // Each returns a reference to one process-wide instance, the same objects that
    // RedirectHandler::follow and doNotFollow hand out.
    static const std::shared_ptr<Redirector>& follow();
    static const std::shared_ptr<Redirector>& doNotFollow();

    void handleRedirect(const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLRequest& request,
                        const std::shared_ptr<const platform::HTTPURLResponse>& response,
                        Completion completion) override;

private:
    Behavior behavior_;
};

} // namespace dz
