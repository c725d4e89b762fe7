#pragma once
// Running test bodies on the fibers of an I/O manager.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "ostrel/address.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/socket.h"

namespace nettest {

// Runs f on a fiber of the I/O manager and waits (at most timeoutMs) for it to end; an
// exception it raised comes back here. False when it did not end in time.
bool runOn(Ostrel::IOManager &ioManager, std::function<void()> f, int timeoutMs = 60000);

// Starts f on a fiber of the I/O manager and returns at once; wait() collects its end.
class Background
{
public:
    Background(Ostrel::IOManager &ioManager, std::function<void()> f);
    ~Background();
    // True when f ended within timeoutMs; rethrows what it raised.
    bool wait(int timeoutMs = 60000);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Waits on the calling thread until flag() is true, at most timeoutMs.
bool eventually(std::function<bool()> flag, int timeoutMs = 20000);

// The loopback address of the family with a port.
Ostrel::Address::ptr loopback(int family, int port);

// A loopback listener whose queue is full: connects to it hang until their time-out. Keeps its
// descriptors open while it lives.
class FullListener
{
public:
    explicit FullListener(int family);
    ~FullListener();
    Ostrel::Address::ptr address() const { return m_address; }
    bool ok() const { return m_ok; }

private:
    int m_listener;
    std::vector<int> m_clients;
    Ostrel::Address::ptr m_address;
    bool m_ok;
};

// Sends all of data (bounded number of calls).
size_t sendAll(Ostrel::Socket &s, const std::string &data);
std::string receiveSome(Ostrel::Socket &s, size_t max);
std::string receiveAll(Ostrel::Socket &s, size_t expected);
// Receives until the blank line that ends an HTTP head has come, the peer closes, or 100 receives.
std::string receiveHead(Ostrel::Socket &s);
std::string ptrText(const void *p);
std::string text(const Ostrel::Address &a);

}  // namespace nettest
