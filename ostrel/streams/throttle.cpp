/*
 * Slows each transfer according to the one before it. A read or write first asks throttle(), which
 * compares the time since the last transfer in that direction started with the time its bytes
 * should have taken, sleeps if it is too early and sets the next chunk size. The caller then
 * records the new start and byte count for the following call.
 */
#include "ostrel/streams/throttle.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ostrel/log.h"
#include "ostrel/scheduler.h"
#include "ostrel/timer.h"

namespace Ostrel {

namespace {
Logger::ptr g_log = Log::lookup("ostrel:streams:throttle");
}  // namespace

ThrottleStream::ThrottleStream(Stream::ptr parent, RateFunction rate, TimerManager *timerManager,
                               bool own)
    : FilterStream(parent, own), m_rate(rate), m_timerManager(timerManager)
{}

void ThrottleStream::sleep(unsigned long long us)
{
    // The qualified name is needed: a plain sleep would find this method instead of the namespace
    // function.
    if (m_timerManager)
        Ostrel::sleep(*m_timerManager, us);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(us / 1000));
}

bool ThrottleStream::throttle(Direction &direction, size_t length, bool reading,
                              unsigned long long &now, size_t &chunk)
{
    // An empty rate function raises its bad-call exception here.
    unsigned int bps = m_rate();
    const char *what = reading ? " read " : " write ";
    if (bps == 0 || bps == 0xFFFFFFFFu) {
        // Clearing the count makes a later limit start afresh instead of measuring against an old
        // transfer.
        if (direction.bytes != 0) {
            direction.bytes = 0;
            OSTREL_LOG_DEBUG(g_log)
                << this << (reading ? " no longer throttling on read" : " no longer throttling");
        }
        OSTREL_LOG_DEBUG(g_log) << this << what << length << "B unthrottled ";
        return false;
    }
    now = TimerManager::now();
    if (direction.bytes != 0) {
        // Elapsed includes the time the caller spent between calls, so a slow caller waits less or
        // not at all. Expected is bytes times 8 bits times 1000000 us over the rate: 100000 bytes
        // at 8000000 bps should take 100000 us.
        unsigned long long elapsed = now - direction.start;
        unsigned long long expected = direction.bytes * 8000000ull / bps;
        if (reading)
            OSTREL_LOG_DEBUG(g_log) << this << what << direction.bytes << "B throttle " << bps
                                    << "bps now " << now << "us last " << direction.start
                                    << "us min" << expected << " us actual " << elapsed << "us";
        else
            OSTREL_LOG_DEBUG(g_log) << this << what << direction.bytes << "B throttle " << bps
                                    << "bps now " << now << "us last " << direction.start
                                    << "us min " << expected << "us actual " << elapsed << "us";
        if (elapsed < expected) {
            sleep(std::min(expected - elapsed, 100000ull));
            // Read again because it becomes the start of the next transfer; otherwise this sleep
            // would count as transfer time and shorten the next wait.
            now = TimerManager::now();
        }
    } else {
        OSTREL_LOG_DEBUG(g_log) << this
                                << (reading ? " starting throttling on read "
                                            : " starting throttling ")
                                << bps << "bps";
    }
    // A tenth of a second's worth, at least one byte (but never more than was asked for).
    chunk = std::min<size_t>(length, std::max<size_t>(1, bps / 80));
    // At 8000000 bps the chunk is at most 100000 bytes.
    return true;
}

size_t ThrottleStream::read(Buffer &buffer, size_t length)
{
    unsigned long long now = 0;
    size_t chunk = 0;
    if (!throttle(m_read, length, true, now, chunk))
        return parent()->read(buffer, length);
    m_read.start = now;
    size_t n = parent()->read(buffer, chunk);
    // A read of 0 bytes leaves the count at 0, so the next call does not wait.
    m_read.bytes = n;
    return n;
}

size_t ThrottleStream::write(const Buffer &buffer, size_t length)
{
    unsigned long long now = 0;
    size_t chunk = 0;
    if (!throttle(m_write, length, false, now, chunk))
        return parent()->write(buffer, length);
    m_write.start = now;
    size_t n = parent()->write(buffer, chunk);
    m_write.bytes = n;
    return n;
}

}  // namespace Ostrel
