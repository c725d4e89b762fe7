#pragma once
// A filter that limits the bandwidth of reads and writes to the rate its callback reports at each
// call: transfers are cut into a tenth of a second's worth of bytes, with a sleep (at most 100 ms)
// whenever the previous chunk went faster than the rate allows.
#include <boost/function.hpp>

#include "ostrel/streams/filter.h"

namespace Ostrel {

class TimerManager;

class ThrottleStream : public FilterStream
{
public:
    typedef boost::shared_ptr<ThrottleStream> ptr;
    // Bits per second; 0 and 0xFFFFFFFF mean no limit.
    typedef boost::function<unsigned int()> RateFunction;

    // With a timer manager only the calling fiber sleeps; without one the thread does.
    ThrottleStream(Stream::ptr parent, RateFunction rate, TimerManager *timerManager,
                   bool own = true);

    using FilterStream::read;
    size_t read(Buffer &buffer, size_t length) override;
    using FilterStream::write;
    size_t write(const Buffer &buffer, size_t length) override;

private:
    // Throttling state of one direction: bytes of the last throttled call (0 when not throttling)
    // and when it started.
    struct Direction
    {
        unsigned long long bytes = 0;
        unsigned long long start = 0;
    };
    // False when the rate is unlimited; else sleeps as needed and gives the chunk to move now.
    bool throttle(Direction &direction, size_t length, bool reading, unsigned long long &now,
                  size_t &chunk);
    void sleep(unsigned long long us);

    RateFunction m_rate;
    TimerManager *m_timerManager;
    Direction m_read;
    Direction m_write;
};

}  // namespace Ostrel
