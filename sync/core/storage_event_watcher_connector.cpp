// The engine's long-poll clients come from the storage connector. Kept apart from the watcher so
// that a program using the watcher with its own client factory does not need the connector.
#include <iterator>

#include "ostrel/http/broker.h"
#include "sync/core/storage_event_watcher.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/vandril_connector.h"

namespace Sync {

VandrilEventWatcher::VandrilEventWatcher(boost::shared_ptr<VandrilConnector> connector,
                                         boost::shared_ptr<Ostrel::IOManager> ioManager,
                                         const NotificationCallback &onNotification,
                                         std::int64_t knownOrdinal)
    : VandrilEventWatcher(
          ClientFactory([connector](unsigned long long timeoutUs, ConnectionCaches &caches) {
              Ostrel::HTTP::RequestBrokerOptions options = connector->requestBrokerOptions();
              options.readTimeout = timeoutUs;
              options.writeTimeout = timeoutUs;
              VandrilConnector::ConnectionCacheList made;
              VandrilClientEx::ptr client = connector->createClient(options, false, &made);
              caches.assign(made.begin(), made.end());
              return client->client();
          }),
          ioManager, onNotification, knownOrdinal)
{}

}  // namespace Sync
