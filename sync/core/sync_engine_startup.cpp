// What runs after authentication: start schedules the start-up continuation on the engine's I/O
// manager. The continuation itself (full or incremental start, the local synchroniser, the file
// queue, the background tasks) is built by its own module, which replaces runStartup and the
// callbacks below; until then start refuses with a clear error and the engine stays
// AUTHENTICATED, able to answer queries, to pause and to stop.
#include "sync/core/sync_engine_impl.h"

#include <ctime>

#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

}  // namespace

bool SyncEngineImpl::start()
{
    if (m_state.load() != AUTHENTICATED) {
        OSTREL_LOG_ERROR(g_log) << "The engine can start only once authenticated";
        return false;
    }
    OSTREL_LOG_ERROR(g_log) << "This build has no start-up continuation; the engine stays "
                               "authenticated";
    return false;
}

void SyncEngineImpl::runStartup() {}

boost::function<std::int32_t()> SyncEngineImpl::serverRescanTask()
{
    return boost::function<std::int32_t()>();
}

void SyncEngineImpl::onEmptySyncFolderChoice(bool)
{
    m_checkEmptyFolder = false;
}

void SyncEngine::onLocalActivity(bool started)
{
    SyncEngineImpl &self = impl(*this);
    if (started)
        ++self.m_localActivityCount;
    else if (self.m_localActivityCount.load() > 0)
        --self.m_localActivityCount;
}

void SyncEngine::onBatchComplete(bool) {}

}  // namespace Sync
