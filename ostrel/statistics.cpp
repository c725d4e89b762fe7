/*
 * Keeps a process-wide table of named statistics, prints statistics as indented trees, and records
 * elapsed times. Registration and the full dump share the table under one mutex; the dump walks it
 * in name order and descends into children by recursion. Time samples go straight to their
 * statistic without touching the table.
 */
#include "ostrel/statistics.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

#include <boost/core/demangle.hpp>

#include "ostrel/assert.h"
#include "ostrel/timer.h"

namespace Ostrel {

namespace {
struct Entry
{
    std::string description;
    std::shared_ptr<Statistic> statistic;
};

struct Registry
{
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

Registry &registry()
{
    // Never destroyed: registrants keep plain pointers for the life of the process.
    static Registry *r = new Registry;
    return *r;
}
}  // namespace

const Statistic *Statistic::nextChild(const Statistic *) const
{
    detail::notAChild();
}

namespace detail {
std::ostream &writeUnsigned(std::ostream &os, unsigned long long value)
{
    return os << value;
}

void notAChild()
{
    std::fprintf(stderr, "Statistic::nextChild called with a statistic that is not a child\n");
    std::abort();
}

Statistic *registerStatistic(const std::string &name, Statistic *statistic,
                             const std::string &description, const std::type_info &type)
{
    // Takes ownership at once, so a duplicate is deleted on return. Declared before the lock, it
    // is destroyed after the mutex is released.
    std::shared_ptr<Statistic> owned(statistic);
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(name);
    if (it != r.entries.end()) {
        const Statistic &existing = *it->second.statistic;
        OSTREL_ASSERT(typeid(existing) == type);
        // The first registration wins: its object and description stay, so callers must go on with
        // the returned pointer, not the one they passed in.
        return it->second.statistic.get();
    }
    r.entries[name] = Entry{description, owned};
    return statistic;
}
}  // namespace detail

namespace {
void dumpLine(std::ostream &os, const Statistic &statistic, int depth, bool hasValue)
{
    os << std::string(4 * depth, ' ') << boost::core::demangle(typeid(statistic).name()) << ": ";
    if (!hasValue) {
        os << "none";
    } else {
        statistic.write(os);
        if (statistic.units)
            os << ' ' << statistic.units;
    }
    os << std::endl;
    // Whether a child has a value is asked of its parent, not of the child. Each level indents by
    // 4 spaces, so depth 2 starts at column 8.
    for (const Statistic *child = statistic.firstChild(); child; child = statistic.nextChild(child))
        dumpLine(os, *child, depth + 1, statistic.childHasValue(*child));
}
}  // namespace

void dumpStatistic(std::ostream &os, const Statistic &statistic, int depth)
{
    dumpLine(os, statistic, depth, statistic.hasValue());
}

void dumpStatistics(std::ostream &os)
{
    Registry &r = registry();
    // Held for the whole dump, so a statistic's write must not register another: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto &entry : r.entries) {
        os << entry.first;
        if (!entry.second.description.empty())
            os << " (" << entry.second.description << ")";
        os << ": ";
        dumpStatistic(os, *entry.second.statistic, 0);
    }
}

ScopedTimeSample::ScopedTimeSample(AverageMinMaxStatistic<unsigned int> &statistic)
    : m_statistic(&statistic), m_start(static_cast<unsigned int>(TimerManager::now()))
{}

void ScopedTimeSample::finish()
{
    if (!m_statistic)
        return;
    // Unsigned subtraction survives a wrap of the truncated clock: start 0xFFFFFFF0 and now 0x10
    // give 0x20, or 32.
    unsigned int elapsed = static_cast<unsigned int>(TimerManager::now()) - m_start;
    m_statistic->count.add(1);
    m_statistic->sum.add(elapsed);
    m_statistic->min.update(elapsed);
    m_statistic->max.update(elapsed);
    // Cleared so that a second call records nothing.
    m_statistic = nullptr;
}

}  // namespace Ostrel
