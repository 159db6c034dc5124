// The manager driven by a network state the test controls, and once against
// the kernel's own rtnetlink socket.
#include "net/policies/NetworkReachabilityManager.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/reachability/NetworkReachability.hpp"
#include "platform/reachability/NetworkStateSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using dz::NetworkReachabilityManager;
using Status = dz::NetworkReachabilityStatus;
using Type = NetworkReachabilityManager::ConnectionType;
using platform::DispatchQueue;
using platform::NetworkState;

namespace {

// A network whose one link the test plugs and unplugs, or makes unreadable.
class FakeSource final : public platform::NetworkStateSource {
public:
    enum class Network { up, down, unreadable };

    std::optional<NetworkState> read() override {
        std::lock_guard lock(stateMutex_);
        if (network_ == Network::unreadable) return std::nullopt;
        NetworkState s;
        s.links = {{2, "eth0", true, network_ == Network::up, false}};
        platform::NetworkRoute def;
        def.destination = platform::NetworkAddress::anyIPv4();
        def.outputInterface = 2;
        def.hasGateway = true;
        s.routes = {def};
        return s;
    }
    bool startWatching(std::function<void()> changed) override {
        std::lock_guard lock(watchMutex_);
        if (refuseWatching) return false;
        if (changeWhileStarting) {
            // A change the kernel made before the watch heard anything: no event for it.
            std::lock_guard state(stateMutex_);
            network_ = *changeWhileStarting;
            changeWhileStarting.reset();
        }
        changed_ = std::move(changed);
        ++starts;
        return true;
    }
    void stopWatching() override {
        std::lock_guard lock(watchMutex_);
        changed_ = nullptr;
    }
    // Changes the network and wakes the watcher, as a netlink event would.
    void set(Network network) {
        {
            std::lock_guard lock(stateMutex_);
            network_ = network;
        }
        poke();
    }
    void poke() {
        std::lock_guard lock(watchMutex_);
        if (changed_) changed_();
    }
    bool watching() {
        std::lock_guard lock(watchMutex_);
        return changed_ != nullptr;
    }

    bool refuseWatching = false;
    std::optional<Network> changeWhileStarting;
    int starts = 0;

private:
    std::mutex stateMutex_;
    std::mutex watchMutex_;
    Network network_ = Network::up;
    std::function<void()> changed_;
};

// Collects what a listener hears, on a queue of its own.
struct Heard {
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("test.listener");
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Status> statuses;

    NetworkReachabilityManager::Listener listener() {
        return [this](Status s) {
            EXPECT_TRUE(queue->isCurrent());
            std::lock_guard lock(mutex);
            statuses.push_back(s);
            cv.notify_all();
        };
    }
    std::vector<Status> after(const std::shared_ptr<NetworkReachabilityManager>& manager) {
        // Everything queued so far on the way to the listener has arrived once
        // both queues have run a block after it.
        manager->reachabilityQueue()->sync([] {});
        queue->sync([] {});
        std::lock_guard lock(mutex);
        return statuses;
    }
};

const Status wired = Status::reachable(Type::ethernetOrWiFi);
const Status down = Status::notReachable();

// Drops the manager and waits until nothing it queued can reach `heard` any more.
void dropAndDrain(std::shared_ptr<NetworkReachabilityManager>& manager, Heard& heard) {
    if (!manager) return;
    auto reachabilityQueue = manager->reachabilityQueue();
    manager.reset();
    reachabilityQueue->sync([] {});
    heard.queue->sync([] {});
}

struct Fixture : ::testing::Test {
    Heard heard;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<NetworkReachabilityManager> manager = NetworkReachabilityManager::make(
        platform::NetworkReachability::createWithAddress(platform::NetworkAddress::anyIPv4(), source));
    void TearDown() override { dropAndDrain(manager, heard); }
};

using NetworkReachabilityListening = Fixture;

} // namespace

TEST_F(NetworkReachabilityListening, HearsTheCurrentStatusThenEachChangeOnce) {
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired}));

    source->poke();                         // nothing changed
    source->set(FakeSource::Network::up);   // same again
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired}));

    source->set(FakeSource::Network::down);
    source->set(FakeSource::Network::down);
    source->set(FakeSource::Network::up);
    source->set(FakeSource::Network::down);
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired, down, wired, down}));
    EXPECT_FALSE(manager->isReachable());
    EXPECT_EQ(manager->status(), down);
}

TEST_F(NetworkReachabilityListening, SameFlagsTwiceFromThePlatformDeliverOnce) {
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    heard.after(manager); // the initial status first
    manager->notifyListener(platform::reachability::reachable);
    manager->notifyListener(platform::reachability::reachable | platform::reachability::isDirect); // same status
    manager->notifyListener(0);
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired, down}));
}

TEST_F(NetworkReachabilityListening, ARestartDeliversTheUnchangedStatusAgain) {
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    EXPECT_EQ(heard.after(manager).size(), 1u);
    manager->stopListening();
    EXPECT_FALSE(source->watching());
    source->set(FakeSource::Network::down); // unheard: nobody listens
    source->set(FakeSource::Network::up);
    EXPECT_EQ(heard.after(manager).size(), 1u);

    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired, wired}));
}

TEST_F(NetworkReachabilityListening, ASecondStartReplacesTheFirstListener) {
    Heard second;
    struct Drain {
        std::shared_ptr<NetworkReachabilityManager>& manager;
        Heard& heard;
        ~Drain() { dropAndDrain(manager, heard); }
    } drain{manager, second};
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    ASSERT_TRUE(manager->startListening(second.queue, second.listener()));
    source->set(FakeSource::Network::down);
    heard.after(manager);
    // The first listener may have heard its initial status, nothing after it.
    EXPECT_LE(heard.after(manager).size(), 1u);
    EXPECT_EQ(second.after(manager), (std::vector<Status>{wired, down}));
}

TEST_F(NetworkReachabilityListening, AStatusStillOnItsWayWhenListeningStopsIsNotHeard) {
    // The status is on the listener's queue, not yet run, when the caller
    // stops; after the stop returns the listener (and what it holds) may be
    // gone, so it must not be called. A restart does not revive it either:
    // the new listener hears the current status from its own start.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stop, then start another listener" : "stop");
        Heard first, second;
        std::promise<void> release;
        first.queue->async([gate = release.get_future().share()] { gate.wait(); });
        ASSERT_TRUE(manager->startListening(first.queue, first.listener()));
        manager->reachabilityQueue()->sync([] {}); // the current status is queued behind the gate
        manager->stopListening();
        if (restart) {
            ASSERT_TRUE(manager->startListening(second.queue, second.listener()));
        }
        release.set_value();
        EXPECT_TRUE(first.after(manager).empty());
        EXPECT_EQ(second.after(manager), restart ? std::vector<Status>{wired} : std::vector<Status>{});
        manager->stopListening();
    }
}

// The network changes just as the watch starts, too early for the watch to
// hear of it: the listener hears the new status from its start, and the
// change back afterwards is a change like any other.
TEST_F(NetworkReachabilityListening, AChangeAsTheWatchStartsDoesNotHideTheChangeBack) {
    source->changeWhileStarting = FakeSource::Network::down;
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{down}));
    source->set(FakeSource::Network::up);
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{down, wired}));
}

TEST_F(NetworkReachabilityListening, UnreadableAtStartWaitsForTheFirstChange) {
    source->set(FakeSource::Network::unreadable);
    EXPECT_EQ(manager->status(), Status::unknown());
    EXPECT_EQ(manager->flags(), std::nullopt);
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    EXPECT_TRUE(heard.after(manager).empty());
    source->set(FakeSource::Network::up);
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired}));
}

TEST_F(NetworkReachabilityListening, APlatformThatWillNotWatchStillKeepsTheListener) {
    source->refuseWatching = true;
    EXPECT_FALSE(manager->startListening(heard.queue, heard.listener()));
    // The current status still comes, and a direct notification still reaches it.
    heard.after(manager);
    manager->notifyListener(0);
    EXPECT_EQ(heard.after(manager), (std::vector<Status>{wired, down}));
}

TEST_F(NetworkReachabilityListening, ADroppedManagerIsNotCalledBack) {
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    auto reachabilityQueue = manager->reachabilityQueue();
    manager.reset();
    // A block on the reachability queue may hold the manager a moment longer.
    reachabilityQueue->sync([] {});
    EXPECT_FALSE(source->watching()); // dropping the manager stopped the watch
    source->set(FakeSource::Network::down);
    reachabilityQueue->sync([] {});
    heard.queue->sync([] {});
    std::lock_guard lock(heard.mutex);
    EXPECT_LE(heard.statuses.size(), 1u);
}

TEST_F(NetworkReachabilityListening, CellularIsNeverReported) {
    EXPECT_TRUE(manager->isReachable());
    EXPECT_TRUE(manager->isReachableOnEthernetOrWiFi());
    EXPECT_FALSE(manager->isReachableOnCellular());
    EXPECT_EQ(NetworkReachabilityManager::contextDescription(manager), "R --------");
    source->set(FakeSource::Network::unreadable);
    EXPECT_EQ(NetworkReachabilityManager::contextDescription(manager), "nil");
}

TEST_F(NetworkReachabilityListening, ChangesRacingAStopNeitherCrashNorLeak) {
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        bool up = false;
        while (!done) {
            source->set(up ? FakeSource::Network::up : FakeSource::Network::down);
            up = !up;
        }
    });
    for (int i = 0; i < 50; ++i) {
        manager->startListening(heard.queue, heard.listener());
        manager->stopListening();
    }
    done = true;
    flipper.join();
    heard.after(manager);
}

TEST(NetworkReachabilityLive, StartAndStopOnTheKernelSocket) {
    auto manager = NetworkReachabilityManager::make("127.0.0.1");
    ASSERT_NE(manager, nullptr);
    // Loopback is always there while the machine runs.
    ASSERT_EQ(manager->flags().value_or(0) & platform::reachability::isLocalAddress,
              platform::reachability::isLocalAddress);
    EXPECT_TRUE(manager->isReachableOnEthernetOrWiFi());

    Heard heard;
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    {
        std::unique_lock lock(heard.mutex);
        ASSERT_TRUE(heard.cv.wait_for(lock, 10s, [&] { return !heard.statuses.empty(); }));
        EXPECT_EQ(heard.statuses.front(), wired);
    }
    manager->stopListening();
    ASSERT_TRUE(manager->startListening(heard.queue, heard.listener()));
    dropAndDrain(manager, heard); // destruction stops the watch without waiting on anything of ours

    auto general = NetworkReachabilityManager::shared();
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general, NetworkReachabilityManager::shared());
    EXPECT_NE(general->status(), Status::unknown());
}
