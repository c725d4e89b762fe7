#pragma once
// One client program per user: the first instance holds an exclusive lock on a file in the user's
// private runtime folder for its lifetime, and listens on an activation pipe of the same name. A
// later start that finds the lock held hands its command-line switches to the running instance
// over that pipe (which brings its window forward) and ends.
#include <functional>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace Ostrel {
class IOManager;
class NamedPipeStream;
}  // namespace Ostrel

// The application name lower-cased (ASCII), "-AA5B54C0-14E9-4D8E-99B6-1B6C52EA4D56", then "-" and
// the user's login name, then "-" and $USERDOMAIN when it is set (neither part lower-cased).
std::u16string makeSingleInstanceEventName(const std::u16string &appName);

class SingleInstance;

// Why no instance was had when the lock itself could not be made: the folder or file that could
// not be made, opened or locked, and the system's words for why. Empty when another instance
// runs.
struct SingleInstanceFailure
{
    std::string path;
    std::string error;
    bool failed() const { return !error.empty(); }
};

// The instance when this process is to run; null when another instance runs (its switches were
// handed to it) or the lock cannot be made (logged at ERROR, and told in failure when given). A
// self-restart runs even while the crashed instance still holds the lock.
boost::shared_ptr<SingleInstance> acquireSingleInstance(const std::u16string &name,
                                                        bool selfRestart,
                                                        const std::vector<std::string> &switches,
                                                        SingleInstanceFailure *failure = nullptr);

class SingleInstance : public boost::enable_shared_from_this<SingleInstance>
{
public:
    typedef boost::shared_ptr<SingleInstance> ptr;
    // Called on the I/O manager with the switches a second start handed over.
    typedef std::function<void(const std::vector<std::string> &switches)> ActivationHandler;

    ~SingleInstance();

    // Starts serving activations on the I/O manager: each one calls the handler. The serving
    // fiber holds the instance until release() ends it.
    void waitForActivation(const boost::shared_ptr<Ostrel::IOManager> &ioManager,
                           const ActivationHandler &handler);
    // Stops serving activations, removes `pid` from the per-user product key and gives up the
    // lock; later calls do nothing.
    void release();

    std::u16string name() const { return m_name; }

private:
    friend ptr acquireSingleInstance(const std::u16string &, bool, const std::vector<std::string> &,
                                     SingleInstanceFailure *);
    SingleInstance(const std::u16string &name, int lockFd);
    void serve();

    std::u16string m_name;
    int m_lockFd;
    std::mutex m_lockFdMutex;  // m_lockFd: taken on the serving fiber, closed by release()
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<Ostrel::NamedPipeStream> m_pipe;
    ActivationHandler m_handler;
    std::atomic<bool> m_released;
};
