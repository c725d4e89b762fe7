/*
 * Keeps timers in a set ordered by due time and hands out the callbacks of those that are due. A
 * waiting loop asks nextTimerFromSet how long it may sleep, then calls processTimersFromSet and
 * runs the returned callbacks itself, outside the manager's lock. onNewEarliestTimer tells that
 * loop when a new timer is due sooner than it expects. The manager's mutex guards the set and the
 * timers' fields, and an empty m_dg marks a timer as cancelled or finished.
 */
#include "ostrel/timer.h"

#include <algorithm>

#include "ostrel/config.h"
#include "ostrel/log.h"

namespace Ostrel {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:timer");

// A function-local static, so the setting exists at first use, whatever the order of static
// initialisation. The constant below calls this at start-up, which registers the setting even if
// no timer ever runs.
ConfigVar<unsigned long long>::ptr &clockRolloverThreshold()
{
    static ConfigVar<unsigned long long>::ptr var = Config::lookup<unsigned long long>(
        "timer.clockrolloverthreshold", 5000000ull,
        "Expire all timers if the clock goes backward by >= this amount");
    return var;
}
const ConfigVar<unsigned long long>::ptr g_registerThreshold = clockRolloverThreshold();

}  // namespace

Timer::Timer(unsigned long long us, boost::function<void()> dg, bool recurring,
             TimerManager *manager, unsigned long long now)
    : m_recurring(recurring), m_next(now + us), m_us(us), m_dg(dg), m_manager(manager)
{}

bool Timer::Comparator::operator()(const Timer::ptr &lhs, const Timer::ptr &rhs) const
{
    if (!lhs || !rhs)
        return !lhs && rhs;
    if (lhs->m_next != rhs->m_next)
        return lhs->m_next < rhs->m_next;
    // Timers due at the same moment are told apart by address; otherwise the set would take them
    // for duplicates and drop one.
    return lhs.get() < rhs.get();
}

bool Timer::cancel()
{
    OSTREL_LOG_DEBUG(g_log) << this << " cancel";
    std::unique_lock<std::mutex> lock(m_manager->m_mutex);
    // An empty functor means a one-shot timer has already been handed out or the timer was
    // cancelled, so there is nothing left to stop.
    if (!m_dg)
        return false;
    m_dg.clear();
    m_manager->m_timers.erase(shared_from_this());
    m_manager->countLocked();
    return true;
}

bool Timer::refresh()
{
    {
        std::unique_lock<std::mutex> lock(m_manager->m_mutex);
        if (!m_dg)
            return false;
        Timer::ptr self = shared_from_this();
        // The set is ordered by m_next, so the timer has to be out of it while that value changes.
        // The local pointer keeps the timer alive meanwhile.
        m_manager->m_timers.erase(self);
        m_next = m_manager->m_clock() + m_us;
        m_manager->m_timers.insert(self);
    }
    OSTREL_LOG_DEBUG(g_log) << this << " refresh";
    return true;
}

bool Timer::reset(unsigned long long us, bool fromNow)
{
    bool atFront;
    {
        std::unique_lock<std::mutex> lock(m_manager->m_mutex);
        if (!m_dg)
            return false;
        if (us == m_us && !fromNow)
            return true;
        Timer::ptr self = shared_from_this();
        m_manager->m_timers.erase(self);
        const unsigned long long before = m_next;
        // Without fromNow the new period counts from the old starting point. A timer set at 1000
        // for 500 is due at 1500; reset to 200 it becomes due at 1200.
        unsigned long long start = fromNow ? m_manager->m_clock() : m_next - m_us;
        m_us = us;
        m_next = start + us;
        if (m_next >= before) {
            // Put off, as a debounce does on every event: whoever waits for the earliest timer
            // waits at most until the old due time and then asks again, so there is no one to wake.
            m_manager->m_timers.insert(self);
            atFront = false;
        } else {
            atFront = m_manager->insertLocked(self);
        }
    }
    OSTREL_LOG_DEBUG(g_log) << this << " reset to " << us;
    // Called after the lock is released, so the handler may call back into the manager.
    if (atFront)
        m_manager->onNewEarliestTimer();
    return true;
}

TimerManager::TimerManager(unsigned long long (*clock)())
    : m_hasTimers(false), m_tickled(false), m_previousTime(0), m_clock(clock)
{}

TimerManager::~TimerManager() {}

// Needs the mutex held. Returns true only for the first timer to reach the front since
// nextTimerFromSet last ran: m_tickled records that a wake-up is already on its way, so further
// ones are spared.
bool TimerManager::insertLocked(const Timer::ptr &timer)
{
    auto it = m_timers.insert(timer).first;
    countLocked();
    bool atFront = it == m_timers.begin() && !m_tickled.load(std::memory_order_relaxed);
    if (atFront)
        m_tickled.store(true, std::memory_order_relaxed);
    return atFront;
}

Timer::ptr TimerManager::registerTimer(unsigned long long us, boost::function<void()> dg,
                                       bool recurring)
{
    Timer::ptr timer(new Timer(us, dg, recurring, this, m_clock()));
    bool atFront;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        atFront = insertLocked(timer);
    }
    OSTREL_LOG_DEBUG(g_log) << timer.get() << " registerTimer(" << us << ", " << (recurring ? 1 : 0)
                            << "): " << (atFront ? 1 : 0);
    if (atFront)
        onNewEarliestTimer();
    return timer;
}

namespace {
void conditionalStub(TimerManager *manager, const boost::weak_ptr<void> &weakCond,
                     const boost::function<void()> &dg)
{
    // Holding the object until the callback returns keeps it from being destroyed halfway through.
    boost::shared_ptr<void> keepAlive = weakCond.lock();
    if (keepAlive)
        dg();
    else
        OSTREL_LOG_DEBUG(g_log) << manager << " Conditionally skip in stubOnTimer!";
}
}  // namespace

// The timer stores only a weak reference, so it does not prolong the object's life. Once the
// object is gone, the timer still expires but its callback is skipped.
Timer::ptr TimerManager::registerConditionalTimer(unsigned long long us, boost::function<void()> dg,
                                                  boost::weak_ptr<void> weakCond, bool recurring)
{
    TimerManager *self = this;
    return registerTimer(
        us, [self, weakCond, dg]() { conditionalStub(self, weakCond, dg); }, recurring);
}

unsigned long long TimerManager::nextTimerFromSet()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The caller is about to learn the current earliest time, so the next timer to reach the front
    // must wake it again.
    m_tickled.store(false, std::memory_order_relaxed);
    if (m_timers.empty()) {
        OSTREL_LOG_DEBUG(g_log) << this << " nextTimer(): ~0ull";
        return ~0ull;
    }
    unsigned long long now = m_clock();
    unsigned long long next = (*m_timers.begin())->m_next;
    // Overdue timers give 0, as the unsigned subtraction would wrap to a huge wait.
    unsigned long long result = now < next ? next - now : 0;
    OSTREL_LOG_DEBUG(g_log) << this << " nextTimer(): " << result;
    return result;
}

std::vector<boost::function<void()>> TimerManager::processTimersFromSet()
{
    std::vector<boost::function<void()>> result;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The clock is read only when there is a timer: the I/O manager asks after every wake-up.
    if (m_timers.empty())
        return result;
    unsigned long long now = m_clock();

    bool rolledBack = false;
    unsigned long long threshold = clockRolloverThreshold()->value();
    // Small steps back are tolerated. With the default threshold and a previous time of 12000000,
    // a clock of 8000000 changes nothing, while 6000000 expires every timer, since their due times
    // refer to the old clock.
    if (now < m_previousTime && now < m_previousTime - threshold) {
        rolledBack = true;
        OSTREL_LOG_ERROR(g_log) << this << " clock has rolled back from " << m_previousTime
                                << " to " << now << "; expiring all timers";
    }
    m_previousTime = now;
    if (!rolledBack && now < (*m_timers.begin())->m_next)
        return result;

    auto end = m_timers.begin();
    if (rolledBack) {
        end = m_timers.end();
    } else {
        while (end != m_timers.end() && (*end)->m_next <= now)
            ++end;
    }
    std::vector<Timer::ptr> expired(m_timers.begin(), end);
    // Taken out before any m_next changes, because the set's order depends on it.
    m_timers.erase(m_timers.begin(), end);
    result.reserve(expired.size());
    for (const Timer::ptr &timer : expired) {
        result.push_back(timer->m_dg);
        if (timer->m_recurring) {
            OSTREL_LOG_TRACE(g_log) << timer.get() << " expired and refreshed";
            // Counts from now, not from the missed due time, so delays are not made up. A timer
            // with period 100 due at 1000 but handled at 1350 fires once and is next due at 1450.
            timer->m_next = now + timer->m_us;
            m_timers.insert(timer);
        } else {
            OSTREL_LOG_TRACE(g_log) << timer.get() << " expired";
            // The result already holds a copy. Clearing this one makes later cancel, refresh and
            // reset calls return false.
            timer->m_dg.clear();
        }
    }
    countLocked();
    return result;
}

}  // namespace Ostrel
