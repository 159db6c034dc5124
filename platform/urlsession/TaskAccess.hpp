#pragma once
// The transports' door to a task's protected setters. Internal to platform/urlsession.
#include "platform/urlsession/URLSessionTask.hpp"

namespace platform {

// The transports' door to a task's protected setters.
struct URLSessionTaskAccess {
    static void setState(URLSessionTask& t, URLSessionTask::State s) { t.setState(s); }
    static bool transition(URLSessionTask& t, URLSessionTask::State from, URLSessionTask::State to) {
        return t.transitionState(from, to);
    }
    static void setCurrentRequest(URLSessionTask& t, const URLRequest& r) { t.setCurrentRequest(r); }
    static void setResponse(URLSessionTask& t, std::shared_ptr<const URLResponse> r) { t.setResponse(std::move(r)); }
    static void setError(URLSessionTask& t, ErrorPtr e) { t.setError(std::move(e)); }
    static void endAsCancelledWithoutSession(URLSessionTask& t) { t.endAsCancelledWithoutSession(); }
    static void setSent(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesSent(n); }
    static void setExpectedToSend(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesExpectedToSend(n); }
    static void setReceived(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesReceived(n); }
    static void setExpectedToReceive(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesExpectedToReceive(n); }
};

} // namespace platform
