#pragma once
// Helpers of the benchmarks that compare a path of ours with its floor in the same run: a counter
// of the instructions the calling thread executes in user space (steady when other engineers load
// the machine, unlike the wall clock), and medians of the rounds that take turns.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivobench {

// Counts the user-space instructions of the calling thread (and, with inherit, of the threads it
// starts afterwards). valid() is false where the kernel refuses performance counters; the
// benchmarks then show wall-clock figures only.
class InstructionCounter
{
public:
    explicit InstructionCounter(bool inherit = false)
    {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.size = sizeof(attr);
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        attr.inherit = inherit ? 1 : 0;
        m_fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    }
    ~InstructionCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InstructionCounter(const InstructionCounter &) = delete;
    InstructionCounter &operator=(const InstructionCounter &) = delete;

    bool valid() const { return m_fd >= 0; }
    std::uint64_t read() const
    {
        std::uint64_t value = 0;
        if (m_fd < 0 || ::read(m_fd, &value, sizeof(value)) != (ssize_t)sizeof(value))
            return 0;
        return value;
    }

private:
    int m_fd;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace kivobench
