#pragma once
// Named runtime statistics: registered once at start-up, updated lock-free on hot paths, dumped
// as text for diagnostics.
#include <atomic>
#include <iosfwd>
#include <string>
#include <typeinfo>

namespace Ostrel {

struct Statistic
{
    explicit Statistic(const char *units = nullptr) : units(units) {}
    virtual ~Statistic() {}
    virtual void reset() = 0;
    virtual std::ostream &write(std::ostream &os) const { return os; }
    virtual const Statistic *firstChild() const { return nullptr; }
    // The child after the given one, or null; a pointer that is not a child is a programming error.
    virtual const Statistic *nextChild(const Statistic *child) const;
    // Whether the value is a figure: a minimum or an average of no samples is none, and the dump
    // says so instead of writing the initial value as if it had been measured.
    virtual bool hasValue() const { return true; }
    // The same for one of its children, which may depend on the parent's samples (the maximum
    // of an average-min-max is none while its count is 0, though a maximum of 0 is a figure).
    virtual bool childHasValue(const Statistic &child) const { return child.hasValue(); }

    const char *units;
};

namespace detail {
std::ostream &writeUnsigned(std::ostream &os, unsigned long long value);
[[noreturn]] void notAChild();

template <class T>
struct AtomicValue
{
    AtomicValue(T v) : value(v) {}
    AtomicValue(const AtomicValue &other) : value(other.value.load()) {}
    AtomicValue &operator=(const AtomicValue &other)
    {
        value.store(other.value.load());
        return *this;
    }
    std::atomic<T> value;
};
}  // namespace detail

template <class T>
struct CountStatistic : Statistic
{
    explicit CountStatistic(const char *units = nullptr) : Statistic(units), value(0) {}
    void reset() override { value.value = 0; }
    std::ostream &write(std::ostream &os) const override
    {
        return detail::writeUnsigned(os, value.value.load());
    }
    void add(T amount = 1) { value.value.fetch_add(amount, std::memory_order_relaxed); }
    void increment() { add(1); }
    void decrement() { value.value.fetch_sub(1, std::memory_order_relaxed); }
    T get() const { return value.value.load(); }
    detail::AtomicValue<T> value;
};

template <class T>
struct SumStatistic : Statistic
{
    explicit SumStatistic(const char *units = nullptr) : Statistic(units), value(0) {}
    void reset() override { value.value = 0; }
    std::ostream &write(std::ostream &os) const override
    {
        return detail::writeUnsigned(os, value.value.load());
    }
    void add(T amount) { value.value.fetch_add(amount, std::memory_order_relaxed); }
    T get() const { return value.value.load(); }
    detail::AtomicValue<T> value;
};

template <class T>
struct MinStatistic : Statistic
{
    explicit MinStatistic(const char *units = nullptr)
        : Statistic(units), value(static_cast<T>(~T(0)))
    {}
    void reset() override { value.value = static_cast<T>(~T(0)); }
    std::ostream &write(std::ostream &os) const override
    {
        return detail::writeUnsigned(os, value.value.load());
    }
    // Nothing lowered it yet.
    bool hasValue() const override { return value.value.load() != static_cast<T>(~T(0)); }
    void update(T v)
    {
        T current = value.value.load(std::memory_order_relaxed);
        while (current > v &&
               !value.value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
    }
    T get() const { return value.value.load(); }
    detail::AtomicValue<T> value;
};

template <class T>
struct MaxStatistic : Statistic
{
    explicit MaxStatistic(const char *units = nullptr)
        : Statistic(units), value(0), updated(false)
    {}
    void reset() override
    {
        value.value = 0;
        updated.value = false;
    }
    std::ostream &write(std::ostream &os) const override
    {
        return detail::writeUnsigned(os, value.value.load());
    }
    // Its initial 0 is also a value it can measure: only an update makes it a figure.
    bool hasValue() const override { return updated.value.load(); }
    void update(T v)
    {
        T current = value.value.load(std::memory_order_relaxed);
        while (current < v &&
               !value.value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
        }
        updated.value.store(true, std::memory_order_relaxed);
    }
    T get() const { return value.value.load(); }
    detail::AtomicValue<T> value;
    detail::AtomicValue<bool> updated;
};

template <class T>
struct AverageStatistic : Statistic
{
    // A count has no units; the sum shares the average's.
    explicit AverageStatistic(const char *units = nullptr) : Statistic(units), count(), sum(units)
    {}
    void reset() override
    {
        count.reset();
        sum.reset();
    }
    std::ostream &write(std::ostream &os) const override
    {
        T c = count.get();
        return detail::writeUnsigned(os, c ? sum.get() / c : 0);
    }
    bool hasValue() const override { return count.get() != 0; }
    const Statistic *firstChild() const override { return &count; }
    const Statistic *nextChild(const Statistic *child) const override
    {
        if (child == &count)
            return &sum;
        if (child == &sum)
            return nullptr;
        detail::notAChild();
    }
    void sample(T amount)
    {
        count.add(1);
        sum.add(amount);
    }
    CountStatistic<T> count;
    SumStatistic<T> sum;
};

template <class T>
struct AverageMinMaxStatistic : AverageStatistic<T>
{
    explicit AverageMinMaxStatistic(const char *units = nullptr)
        : AverageStatistic<T>(units), min(units), max(units)
    {}
    void reset() override
    {
        AverageStatistic<T>::reset();
        min.reset();
        max.reset();
    }
    const Statistic *firstChild() const override { return &min; }
    const Statistic *nextChild(const Statistic *child) const override
    {
        if (child == &min)
            return &max;
        if (child == &max)
            return &this->count;
        return AverageStatistic<T>::nextChild(child);
    }
    bool childHasValue(const Statistic &child) const override
    {
        if (&child == &min || &child == &max)
            return this->count.get() != 0 && child.hasValue();
        return child.hasValue();
    }
    void sample(T amount)
    {
        AverageStatistic<T>::sample(amount);
        min.update(amount);
        max.update(amount);
    }
    MinStatistic<T> min;
    MaxStatistic<T> max;
};

namespace detail {
// Stores the statistic under the name and returns the stored object. A name registered already
// keeps its first statistic (whose pointer its registrant holds) and that one is returned, as long
// as it is of the same class.
Statistic *registerStatistic(const std::string &name, Statistic *statistic,
                             const std::string &description, const std::type_info &type);
}  // namespace detail

template <class T>
T *registerStatistic(const std::string &name, const T &statistic,
                     const std::string &description = std::string())
{
    return static_cast<T *>(
        detail::registerStatistic(name, new T(statistic), description, typeid(T)));
}

void dumpStatistics(std::ostream &os);
// One statistic and its children, a line each; a value that is no figure (see hasValue) reads
// "none", without units.
void dumpStatistic(std::ostream &os, const Statistic &statistic, int depth);

// Records the duration of a scope, in microseconds, into an average-min-max statistic.
class ScopedTimeSample
{
public:
    explicit ScopedTimeSample(AverageMinMaxStatistic<unsigned int> &statistic);
    ~ScopedTimeSample() { finish(); }
    ScopedTimeSample(const ScopedTimeSample &) = delete;
    ScopedTimeSample &operator=(const ScopedTimeSample &) = delete;
    void finish();

private:
    AverageMinMaxStatistic<unsigned int> *m_statistic;
    unsigned int m_start;
};

}  // namespace Ostrel
