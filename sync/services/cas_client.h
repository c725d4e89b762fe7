#pragma once
// The signed-in user's information from the central authentication service, as text. The caller's
// broker answers the service's challenge.
#include <string>

#include <boost/shared_ptr.hpp>

namespace Ostrel {
namespace HTTP {
class RequestBroker;
}
}  // namespace Ostrel

namespace Sync {

// The body of the answer, empty when there is none, the status is not 200 or kivo.cashost is not
// set. Transport failures pass on.
std::string getCasUserInfo(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker);

}  // namespace Sync
