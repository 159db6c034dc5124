#pragma once
// Everything a caller of the publisher layer uses, in one include.
#include "platform/publishers/AnyCancellable.hpp"
#include "platform/publishers/AnyPublisher.hpp"
#include "platform/publishers/CompactMap.hpp"
#include "platform/publishers/Completion.hpp"
#include "platform/publishers/Demand.hpp"
#include "platform/publishers/Never.hpp"
#include "platform/publishers/Publisher.hpp"
#include "platform/publishers/ReceiveOn.hpp"
#include "platform/publishers/ResultValues.hpp"
#include "platform/publishers/Sink.hpp"
#include "platform/publishers/Subscriber.hpp"
#include "platform/publishers/Subscription.hpp"
