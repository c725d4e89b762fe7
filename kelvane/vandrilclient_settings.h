#pragma once
// The settings and loggers of the storage client, shared by its source files. Each is registered on
// first use (and at start-up by the client's own source file), so other files' static objects may
// use them safely.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "ostrel/config.h"
#include "ostrel/log.h"

namespace Ostrel {
namespace HTTP {
class ClientRequest;
}
}  // namespace Ostrel

namespace Kelvane {
namespace ClientSettings {

// "vandrilclient.maxnonresumablesize": streams up to this size go in one PUT.
Ostrel::ConfigVar<std::uint64_t>::ptr maxNonResumableSize();
// "vandrilclient.idletimeout": registered for the configuration only.
Ostrel::ConfigVar<std::uint64_t>::ptr idleTimeout();
// "vandrilclient.progressthreshold": bytes per upload progress report.
Ostrel::ConfigVar<std::uint64_t>::ptr progressThreshold();

// "kelvane:vandrilclient", "kelvane:vandrilclient:patchheaders",
// "kelvane:vandrilclient:legacypatchheaders", "kelvane:auth".
Ostrel::Logger::ptr clientLog();
Ostrel::Logger::ptr patchHeadersLog();
Ostrel::Logger::ptr legacyPatchHeadersLog();
Ostrel::Logger::ptr authLog();

// Reads the answer's "X-Versionid" (a signed decimal) into versionId when that is not null; a
// missing or malformed header raises InvalidResponseException with the exchange.
void readVersionId(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                   std::int64_t *versionId);

}  // namespace ClientSettings
}  // namespace Kelvane
