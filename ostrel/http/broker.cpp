// The request-broker interface and the innermost broker.
#include "ostrel/http/broker.h"

namespace Ostrel {
namespace HTTP {

RequestBroker::ptr RequestBrokerFilter::parent()
{
    if (m_parent)
        return m_parent;
    RequestBroker::ptr parent = m_weakParent.lock();
    if (!parent)
        OSTREL_THROW_EXCEPTION(OperationAbortedException());
    return parent;
}

}  // namespace HTTP
}  // namespace Ostrel
