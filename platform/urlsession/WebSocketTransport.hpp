#pragma once
// The web-socket connections of one URL session. Internal to platform/urlsession.
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/urlsession/URLSession.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <memory>

namespace platform::engine {

class TransferEngine;

// Runs every web-socket task of a session on one I/O thread of its own, made
// with the first task and joined when the session goes. Task calls only post
// commands to that thread; every delegate event and every completion (receive,
// send, pong) leaves through the delegate queue, in the order the thread
// produced it.
//
// One receive waits at a time: asking again before it is answered fails the
// second with POSIX EBUSY. After a task has ended, sends and pings fail, and
// receives fail once the messages that arrived before the end have been
// taken, all with the POSIX error ENOTCONN. A message over the task's maximum
// size closes the connection with messageTooBig and fails the task (and the
// receive waiting) with POSIX EMSGSIZE. A text message that is not UTF-8 is
// not sent: its send fails with POSIX EINVAL and the connection stays open; a
// close reason that is not UTF-8 is left out of the close frame. Errors of the POSIX domain carry the
// domain "NSPOSIXErrorDomain" and the Linux errno value.
// Suspending a task holds back received messages and stops reading (so pongs
// and closes from the peer go unseen until it is resumed); sends still go out.
class WebSocketTransport final : public URLSessionTaskDriver,
                                 public URLSessionWebSocketDriver,
                                 public std::enable_shared_from_this<WebSocketTransport> {
public:
    WebSocketTransport(URLSessionConfiguration configuration, std::shared_ptr<OperationQueue> delegateQueue,
                       std::shared_ptr<TransferEngine> engine);
    ~WebSocketTransport() override;

    void attach(std::weak_ptr<URLSession> session);
    // Ends every connection without events and joins the I/O thread.
    void shutdown();

    std::shared_ptr<URLSessionWebSocketTask> makeTask(std::uint64_t taskIdentifier, const URLRequest& request);
    // Later tasks fail with "cancelled" when resumed; with `cancelTasks`
    // every running one is cancelled.
    void invalidate(bool cancelTasks);

    void resumeTask(const std::shared_ptr<URLSessionTask>& task) override;
    void suspendTask(const std::shared_ptr<URLSessionTask>& task) override;
    void cancelTask(const std::shared_ptr<URLSessionTask>& task) override;
    void cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                   std::function<void(std::optional<Data>)> completion) override;

    void sendMessage(const std::shared_ptr<URLSessionWebSocketTask>& task, WebSocketMessage message,
                     std::function<void(ErrorPtr)> completion) override;
    void receiveMessage(const std::shared_ptr<URLSessionWebSocketTask>& task,
                        std::function<void(std::optional<WebSocketMessage>, ErrorPtr)> completion) override;
    void sendPing(const std::shared_ptr<URLSessionWebSocketTask>& task,
                  std::function<void(ErrorPtr)> pongReceiveHandler) override;
    void cancelWithCloseCode(const std::shared_ptr<URLSessionWebSocketTask>& task, std::int64_t closeCode,
                             std::optional<Data> reason) override;

    struct Hub;

private:
    std::shared_ptr<Hub> hub_;
};

} // namespace platform::engine
