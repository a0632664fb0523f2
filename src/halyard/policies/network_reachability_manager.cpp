/*
 * Reports whether a host, or the network in general, can be reached, by reading a platform
 * reachability object's flags and mapping them to a status. While listening, both the system's
 * callback and one initial read go through notifyListener. notifyListener drops repeats of the
 * last status and posts each change to the listener's queue. stop unregisters from the system and
 * drops the listener, and it also runs on destruction.
 */
#include "halyard/policies/network_reachability_manager.h"

#include "halyard/core/halyard_info.h"

namespace halyard {

namespace rf = platform::reachability_flags;
using Status = NetworkReachabilityManager::NetworkReachabilityStatus;

Status Status::fromFlags(platform::NetworkReachabilityFlags flags) {
  // Traced: reachable alone gives ethernetOrWiFi. With connectionRequired also set, the flags also
  // need connectionOnTraffic or connectionOnDemand and no interventionRequired. So
  // reachable|connectionRequired|connectionOnDemand gives ethernetOrWiFi, while
  // reachable|connectionRequired gives notReachable.
  if (!(flags & rf::reachable)) return notReachable();
  if (!(flags & rf::connectionRequired)) return reachable(ConnectionType::ethernetOrWiFi);
  if (!(flags & (rf::connectionOnTraffic | rf::connectionOnDemand))) return notReachable();
  if (flags & rf::interventionRequired) return notReachable();
  return reachable(ConnectionType::ethernetOrWiFi);
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::create(
    std::string host, std::shared_ptr<platform::ReachabilitySource> source) {
  auto reachability =
      platform::NetworkReachability::createWithName(std::move(host), std::move(source));
  if (!reachability) return nullptr;
  // Uses new instead of make_shared because the constructor is protected and make_shared cannot
  // reach it. The shared ownership is what weak_from_this relies on later.
  return std::shared_ptr<NetworkReachabilityManager>(
      new NetworkReachabilityManager(std::move(reachability)));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::create(
    std::shared_ptr<platform::ReachabilitySource> source) {
  // An IPv4 address with every field zero except the family; the header calls this the network in
  // general.
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  auto reachability = platform::NetworkReachability::createWithAddress(zero, std::move(source));
  if (!reachability) return nullptr;
  return std::shared_ptr<NetworkReachabilityManager>(
      new NetworkReachabilityManager(std::move(reachability)));
}

const std::shared_ptr<NetworkReachabilityManager>& NetworkReachabilityManager::sharedDefault() {
  // A function-local static, so it is built once even when the first calls arrive concurrently. A
  // failed create stays null from then on.
  static const auto manager = create();
  return manager;
}

NetworkReachabilityManager::NetworkReachabilityManager(
    std::shared_ptr<platform::NetworkReachability> reachability)
    : reachabilityQueue_(
          platform::DispatchQueue::serial(HalyardInfo::labelPrefix + ".reachabilityQueue")),
      reachability_(std::move(reachability)) {}

NetworkReachabilityManager::~NetworkReachabilityManager() {
  // Unregisters the callback and queue from the system and drops the listener before the members
  // are destroyed.
  stop();
}

std::optional<platform::NetworkReachabilityFlags> NetworkReachabilityManager::flags() const {
  return reachability_->flags();
}

Status NetworkReachabilityManager::status() const {
  const auto current = flags();
  // Unknown only when the flags cannot be read; otherwise fromFlags decides.
  return current ? Status::fromFlags(*current) : Status::unknown();
}

bool NetworkReachabilityManager::isReachableOnCellular() const {
  // operator== compares the connection type only for reachable, so any notReachable or unknown
  // status gives false here.
  return status() == Status::reachable(Status::ConnectionType::cellular);
}

bool NetworkReachabilityManager::isReachableOnEthernetOrWiFi() const {
  return status() == Status::reachable(Status::ConnectionType::ethernetOrWiFi);
}

bool NetworkReachabilityManager::isReachable() const {
  return isReachableOnCellular() || isReachableOnEthernetOrWiFi();
}

bool NetworkReachabilityManager::startListening(platform::DispatchQueuePtr queue,
                                                Listener listener) {
  // Clears any earlier registration and previousStatus first, so the new listener hears the
  // current status even if it equals the last status reported.
  stopListening();
  mutableState_.mutateValue([&](MutableState& state) {
    state.listenerQueue = std::move(queue);
    state.listener = std::move(listener);
  });
  const auto weakManager = std::make_shared<const WeakManager>(WeakManager{weak_from_this()});
  // Both registrations are attempted even if the first one fails, and the return value reports
  // whether both succeeded.
  const bool queueSet = reachability_->setDispatchQueue(reachabilityQueue_);
  const bool callbackSet =
      reachability_->setCallback([weakManager](platform::NetworkReachabilityFlags flags) {
        if (const auto manager = weakManager->manager.lock()) manager->notifyListener(flags);
      });
  // The initial read is posted to the reachability queue with a weak reference. It therefore
  // passes through the same repeat filter and does not keep the manager alive.
  if (const auto current = flags()) {
    reachabilityQueue_->async([weak = weak_from_this(), flags = *current] {
      if (const auto manager = weak.lock()) manager->notifyListener(flags);
    });
  }
  return queueSet && callbackSet;
}

void NetworkReachabilityManager::stopListening() {
  stop();
}

void NetworkReachabilityManager::stop() {
  reachability_->setCallback(nullptr);
  reachability_->setDispatchQueue(nullptr);
  MutableState old;
  mutableState_.mutateValue([&](MutableState& state) { std::swap(old, state); });
  // The old listener is released outside the lock.
}

void NetworkReachabilityManager::notifyListener(platform::NetworkReachabilityFlags flags) {
  const auto status = Status::fromFlags(flags);
  mutableState_.mutateValue([&](MutableState& state) {
    // Example: two callbacks whose flags both map to reachable over ethernetOrWiFi produce one
    // listener call, because the second is dropped here.
    if (state.previousStatus && *state.previousStatus == status) return;
    state.previousStatus = status;
    if (state.listenerQueue && state.listener) {
      // The listener is copied into the posted block, so a notification that is already queued
      // still runs after stopListening.
      state.listenerQueue->async([listener = state.listener, status] { listener(status); });
    }
  });
}

std::string NetworkReachabilityManager::flagsDescription(platform::NetworkReachabilityFlags flags) {
  // A letter appears when any bit of its mask is set; otherwise the position shows '-'.
  auto bit = [flags](platform::NetworkReachabilityFlags mask, char mark) {
    return (flags & mask) ? mark : '-';
  };
  return std::string{'-',
                     bit(rf::reachable, 'R'),
                     ' ',
                     bit(rf::connectionRequired, 'c'),
                     bit(rf::transientConnection, 't'),
                     bit(rf::interventionRequired, 'i'),
                     bit(rf::connectionOnTraffic, 'C'),
                     bit(rf::connectionOnDemand, 'D'),
                     bit(rf::isLocalAddress, 'l'),
                     bit(rf::isDirect, 'd'),
                     bit(rf::connectionOnTraffic, 'a')};
}

}  // namespace halyard
