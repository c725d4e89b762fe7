/*
 * Routes log messages through a tree of named loggers to the attached sinks. Logger::log filters
 * by level and by a per-fiber flag, then walks from the issuing logger up through its parents and
 * calls their sinks. Log::lookup grows the tree and Log::visit lists it, both under one tree
 * mutex; sink lists are replaced as whole copies, so delivery does not take the sinks mutex. A
 * change to a mask setting runs updateLevels, which recomputes the levels of the loggers then in
 * the tree.
 */
#include "ostrel/log.h"

#include <deque>
#include <ostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/regex.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#include "ostrel/config.h"
#include "ostrel/failure_level.h"
#include "ostrel/fiber.h"
#include "ostrel/timer.h"
#include "platform/winerror.h"

namespace Ostrel {

namespace {

// Whether the running fiber is inside delivering a message; anything a sink logs itself is then
// dropped instead of recursing. Kept per fiber, so that two fibers of one thread log independently
// and a fiber that switches away inside a sink keeps its own flag.
std::uint64_t inLoggingKey()
{
    // Allocated on first use, so a message logged from another file's static initialiser already
    // finds a key.
    static const std::uint64_t key = Fiber::flsAlloc();
    return key;
}
const std::uint64_t g_inLoggingKey = inLoggingKey();  // allocated during static initialisation
bool inLogging()
{
    return Fiber::flsGet(inLoggingKey()) != 0;
}
void setInLogging(bool value)
{
    Fiber::flsSet(inLoggingKey(), value ? 1 : 0);
}
void *currentFiber()
{
    return Fiber::current().get();
}

unsigned long currentThreadId()
{
    return static_cast<unsigned long>(::syscall(SYS_gettid));
}

std::mutex &treeMutex()
{
    // Never deleted, so loggers can still be looked up while statics are being destroyed.
    static std::mutex *m = new std::mutex;
    return *m;
}

const unsigned long long g_start = TimerManager::now();

// One row of the table below. Row i belongs to g_masks[i], which updateLevels relies on when it
// pairs a setting with its default and level.
struct Mask
{
    const char *name;
    const char *defaultValue;
    const char *description;
    LogLevel level;
};
// Most detailed first: a logger gets the first level whose mask matches its whole name.
const Mask kMasks[] = {
    {"log.tracemask", "", "Regex of loggers to enable trace for.", TRACE},
    {"log.debugmask", "", "Regex of loggers to enable debugging for.", DEBUG},
    {"log.verbosemask", "", "Regex of loggers to enable verbose for.", VERBOSE},
    {"log.infomask", ".*", "Regex of loggers to enable info for.", INFO},
    {"log.warnmask", ".*", "Regex of loggers to enable warning for.", WARN},
    {"log.errormask", ".*", "Regex of loggers to enable error for.", ERROR},
};

void updateLevels();

std::vector<ConfigVar<std::string>::ptr> registerMasks()
{
    std::vector<ConfigVar<std::string>::ptr> vars;
    for (const Mask &mask : kMasks) {
        vars.push_back(Config::lookup<std::string>(mask.name, mask.defaultValue, mask.description));
        vars.back()->onChange.connect(&updateLevels);
    }
    return vars;
}
const std::vector<ConfigVar<std::string>::ptr> g_masks = registerMasks();

// An invalid regex falls back to the mask's default instead of raising out of the change handler:
// "(" for log.tracemask becomes the empty pattern, which matches no logger because no name is
// empty.
boost::regex compileMask(const std::string &text, const char *defaultValue)
{
    try {
        return boost::regex(text);
    } catch (const boost::regex_error &) {
        return boost::regex(defaultValue);
    }
}

void updateLevels()
{
    std::vector<boost::regex> regexes;
    for (size_t i = 0; i < g_masks.size(); ++i)
        regexes.push_back(compileMask(g_masks[i]->value(), kMasks[i].defaultValue));
    Log::visit([&](Logger::ptr logger) {
        // The level of a logger that no mask matches: only FATAL messages pass.
        LogLevel level = FATAL;
        for (size_t i = 0; i < regexes.size(); ++i) {
            if (boost::regex_match(logger->name(), regexes[i])) {
                level = kMasks[i].level;
                break;
            }
        }
        if (logger->level() != level)
            logger->setLevel(level);
    });
}

}  // namespace

std::ostream &operator<<(std::ostream &os, LogLevel level)
{
    static const char *const names[] = {"NONE", "FATAL",   "ERROR", "WARN",
                                        "INFO", "VERBOSE", "DEBUG", "TRACE"};
    // A value outside the enum is written as its number rather than used as an index past the
    // names.
    if (level >= NONE && level <= TRACE)
        return os << names[level];
    return os << static_cast<int>(level);
}

LogLevel failureLevel(std::uint32_t error)
{
    // ERROR_OPERATION_ABORTED is how a cancelled operation completes, so cancelling on purpose is
    // not reported as an error.
    return error == platform::ERROR_OPERATION_ABORTED || error == platform::ERROR_BROKEN_PIPE
               ? VERBOSE
               : ERROR;
}

Logger::Logger()
    : m_name(":"), m_level(INFO), m_sinks(std::make_shared<const SinkList>()), m_inheritSinks(false)
{}

Logger::Logger(const std::string &name, Logger::ptr parent)
    : m_name(name), m_parent(parent), m_level(INFO), m_sinks(std::make_shared<const SinkList>()),
      m_inheritSinks(true)
{}

bool Logger::loggingOnThisFiber()
{
    return inLogging();
}

void Logger::log(LogLevel level, const std::string &str, const char *file, int line)
{
    if (str.empty())
        return;
    bool wasInLogging = inLogging();
    // Higher numbers mean more detail: a logger at INFO (4) drops DEBUG (6). FATAL skips both
    // tests, so it goes out even when a sink logs it during a delivery.
    if (level != FATAL && (this->level() < level || wasInLogging))
        return;
    // Saved before the sinks run, as their own calls may overwrite the thread's last error that
    // the logging code still wants to read.
    platform::DWORD lastError = platform::GetLastError();
    if (!wasInLogging)
        setInLogging(true);
    // Clears the flag even when a sink throws; otherwise this fiber would stay muted. Only the
    // outermost call does so, since a nested FATAL clearing it would let sinks log again during
    // the rest of the outer delivery.
    struct ClearFlag
    {
        bool wasInLogging;
        ~ClearFlag()
        {
            if (!wasInLogging)
                setInLogging(false);
        }
    } clearFlag{wasInLogging};

    unsigned long long elapsed = TimerManager::now() - g_start;
    boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    unsigned long thread = currentThreadId();
    void *fiber = currentFiber();
    bool delivered = false;
    Logger::ptr self = shared_from_this();
    for (Logger::ptr logger = self; logger;) {
        // The snapshot stays valid while another thread swaps the list, so a sink removed in the
        // meantime may still receive this message.
        std::shared_ptr<const SinkList> sinks = std::atomic_load(&logger->m_sinks);
        for (const LogSink::ptr &sink : *sinks) {
            // Passes m_name, not logger->m_name, so that an ancestor's sink learns which logger
            // issued the message.
            sink->log(m_name, now, elapsed, thread, fiber, level, str, file, line);
            delivered = true;
        }
        if (!logger->m_inheritSinks)
            break;
        logger = logger->m_parent.lock();
    }
    if (delivered)
        platform::SetLastError(lastError);
}

void Logger::addSink(LogSink::ptr sink)
{
    // Without the mutex two writers could copy the same list, and the later store would lose the
    // earlier change.
    std::lock_guard<std::mutex> lock(m_sinksMutex);
    auto list = std::make_shared<SinkList>(*std::atomic_load(&m_sinks));
    list->push_back(sink);
    std::atomic_store(&m_sinks, std::shared_ptr<const SinkList>(list));
}

void Logger::removeSink(LogSink::ptr sink)
{
    std::lock_guard<std::mutex> lock(m_sinksMutex);
    auto list = std::make_shared<SinkList>(*std::atomic_load(&m_sinks));
    // Only the first match is erased, so a sink added twice needs two removals.
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (*it == sink) {
            list->erase(it);
            break;
        }
    }
    std::atomic_store(&m_sinks, std::shared_ptr<const SinkList>(list));
}

void Logger::clearSinks()
{
    std::lock_guard<std::mutex> lock(m_sinksMutex);
    std::atomic_store(&m_sinks, std::make_shared<const SinkList>());
}

Logger::ptr Log::root()
{
    // Kept until process exit, so loggers in statics of other files can outlive main.
    static Logger::ptr *root = new Logger::ptr(new Logger());
    return *root;
}

// Walks the name segment by segment and creates what is missing. For a:b the first segment ends at
// 1 and gives a, the next starts at 2 and gives a:b, and start 4 is past size 3. Empty segments
// are skipped: a::b names the same logger as a:b, and an empty name or a lone colon gives the
// root.
Logger::ptr Log::lookup(const std::string &name)
{
    Logger::ptr current = root();
    std::lock_guard<std::mutex> lock(treeMutex());
    std::string fullName;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find(':', start);
        if (end == std::string::npos)
            end = name.size();
        if (end > start) {
            if (!fullName.empty())
                fullName += ':';
            fullName.append(name, start, end - start);
            Logger::ptr child;
            for (const Logger::ptr &c : current->m_children) {
                if (c->m_name == fullName) {
                    child = c;
                    break;
                }
            }
            if (!child) {
                // The constructor is private and open to Log as a friend, but not to make_shared.
                // The full name must be set before the insert, because the set orders children by
                // it.
                child.reset(new Logger(fullName, current));
                current->m_children.insert(child);
            }
            current = child;
        }
        start = end + 1;
    }
    return current;
}

void Log::visit(const boost::function<void(boost::shared_ptr<Logger>)> &visitor)
{
    // Loggers are collected under the mutex but visited after its release, so a visitor may call
    // lookup without deadlocking. Loggers created during the visit are not seen.
    std::vector<Logger::ptr> order;
    {
        std::lock_guard<std::mutex> lock(treeMutex());
        std::deque<Logger::ptr> queue{root()};
        while (!queue.empty()) {
            Logger::ptr logger = queue.front();
            queue.pop_front();
            order.push_back(logger);
            for (const Logger::ptr &child : logger->m_children)
                queue.push_back(child);
        }
    }
    for (const Logger::ptr &logger : order)
        visitor(logger);
}

namespace detail {
const char *logSourceName(const char *path)
{
    return sourceName(path);
}
}  // namespace detail

}  // namespace Ostrel
