/*
 * Serves one named pipe from a fiber on the I/O manager: it accepts a client, passes requests to
 * the handler until the connection ends, disconnects and accepts the next. start() schedules
 * runServer(), which creates the pipe and publishes it in m_pipe for stop(). stop() raises
 * m_stopping first and then closes the pipe on the same I/O manager, so the fiber leaves either
 * through the flag or through the aborted call.
 */
#include "app/core/ipc_server.h"

#include <boost/exception/diagnostic_information.hpp>

#include "app/core/run_on.h"
#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/statistics.h"
#include "ostrel/timer.h"
#include "platform/file.h"
#include "platform/namedpipe.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:ipcserver");

Ostrel::AverageMinMaxStatistic<unsigned int> *g_requestTime = Ostrel::registerStatistic(
    "ipcserver.requesttime", Ostrel::AverageMinMaxStatistic<unsigned int>("us"));

}  // namespace

IPCServer::IPCServer(const boost::shared_ptr<Ostrel::IOManager> &ioManager, const Handler &handler,
                     const std::u16string &pipeName)
    : m_stopping(false), m_ioManager(ioManager), m_handler(handler), m_pipeName(pipeName)
{}

IPCServer::~IPCServer()
{
    OSTREL_LOG_DEBUG(g_log) << "IPCServer destroyed";
}

void IPCServer::start()
{
    OSTREL_LOG_DEBUG(g_log) << "IPCServer starting";
    m_stopping = false;
    // The scheduled call holds a bare pointer to this object, which therefore has to outlive the
    // serving fiber.
    m_ioManager->schedule(std::bind(&IPCServer::runServer, this));
}

void IPCServer::stop()
{
    m_stopping = true;
    // On the I/O manager, so that the cancel never races the serving fiber on the handle.
    runOnScheduler(*m_ioManager, [this] {
        if (m_pipe) {
            m_pipe->cancelAccept();
            m_pipe->close();
            m_pipe.reset();  // a second stop finds nothing to close
        }
    });
    OSTREL_LOG_DEBUG(g_log) << "IPCServer stop complete";
}

void IPCServer::runServer()
{
    OSTREL_LOG_VERBOSE(g_log) << "IPCServer Server running";
    try {
        boost::shared_ptr<Ostrel::NamedPipeStream> pipe(new Ostrel::NamedPipeStream());
        pipe->init(m_pipeName, Ostrel::NamedPipeStream::READWRITE,
                   platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
                   m_ioManager.get());
        m_pipe = pipe;
        if (m_stopping) {
            pipe->close();  // stopped before this fiber ran: stop found no pipe to close
            return;
        }
        while (!m_stopping) {
            pipe->accept();
            bool more;
            do {
                more = namedPipeConnection(pipe);
                if (m_stopping)
                    return;
            } while (more);
            // The flush comes before the disconnect because, under Win32 pipe rules, a disconnect
            // discards bytes the client has not read yet, here the last reply.
            platform::FlushFileBuffers(pipe->handle());
            platform::DisconnectNamedPipe(pipe->handle());
        }
    } catch (const Ostrel::OperationAbortedException &) {
        OSTREL_LOG_VERBOSE(g_log) << "IPCServer Shutdown";
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error in runServer "
                                << boost::current_exception_diagnostic_information();
    }
}

// Exceptions from the handler end here as false, so a failed request costs its client the
// connection while runServer() goes on to accept the next. An aborted call or a client that left
// is routine and is not logged as an error.
bool IPCServer::namedPipeConnection(const boost::shared_ptr<Ostrel::NamedPipeStream> &pipe)
{
    if (m_stopping)
        return false;
    const unsigned long long begun = Ostrel::TimerManager::now();
    // The sample is taken on every way out, a failed request included.
    struct Sample
    {
        unsigned long long begun;
        ~Sample()
        {
            g_requestTime->sample(static_cast<unsigned int>(Ostrel::TimerManager::now() - begun));
        }
    };
    try {
        // Declared inside the try block, so its destructor also runs while an exception unwinds.
        // The measured time covers the handler's own read, and with it the wait for the client's
        // message.
        Sample sample{begun};
        m_handler(pipe);
        return true;
    } catch (const Ostrel::OperationAbortedException &) {
        return false;
    } catch (const Ostrel::UnexpectedEofException &) {
        return false;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "namedPipeConnection failed "
                                << boost::current_exception_diagnostic_information();
        return false;
    }
}

}  // namespace Sync
