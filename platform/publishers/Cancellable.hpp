#pragma once

namespace platform {

// Something that can be told to stop: a subscription, a sink.
class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

} // namespace platform
