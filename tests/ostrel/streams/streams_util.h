#pragma once
// Small streams for tests: a parent that records every call it gets, and sources that split or
// delay their data in chosen ways.
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/buffer.h"
#include "peers/files.h"
#include "ostrel/scheduler.h"
#include "ostrel/streams/stream.h"

namespace kivotest {

// Records the name of every operation called on it; reads come from `data`, writes go to
// `written`. The predicates answer from the public flags.
class RecordingStream : public Ostrel::Stream
{
public:
    std::vector<std::string> calls;
    std::string data;
    std::string written;
    size_t maxWrite = ~(size_t)0;
    bool halfClose = false, readable = true, writable = true, seekable = false, tellable = false,
         sized = false, truncatable = false, findable = false, unreadable = false;
    std::int64_t position = 0;

    bool canHalfClose() override { return halfClose; }
    bool canRead() override { return readable; }
    bool canWrite() override { return writable; }
    bool canSeek() override { return seekable; }
    bool canTell() override { return tellable; }
    bool hasSize() override { return sized; }
    bool canTruncate() override { return truncatable; }
    bool canFind() override { return findable; }
    bool canUnread() override { return unreadable; }

    void close(CloseType type) override { calls.push_back("close " + std::to_string(type)); }
    using Stream::read;
    size_t read(Ostrel::Buffer &buffer, size_t length) override
    {
        calls.push_back("read " + std::to_string(length));
        size_t n = std::min(length, data.size());
        buffer.appendBytes(data.data(), n);
        data.erase(0, n);
        return n;
    }
    using Stream::write;
    size_t write(const Ostrel::Buffer &buffer, size_t length) override
    {
        calls.push_back("write " + std::to_string(length));
        size_t n = std::min(length, maxWrite);
        written += buffer.asString().substr(0, n);
        return n;
    }
    void cancelRead() override { calls.push_back("cancelRead"); }
    void cancelWrite() override { calls.push_back("cancelWrite"); }
    std::int64_t seek(std::int64_t offset, Anchor anchor) override
    {
        calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(anchor));
        return position;
    }
    std::int64_t size() override
    {
        calls.push_back("size");
        return 77;
    }
    void truncate(std::int64_t size) override
    {
        calls.push_back("truncate " + std::to_string(size));
    }
    void flush(bool flushParent) override
    {
        calls.push_back(std::string("flush ") + (flushParent ? "1" : "0"));
    }
    std::int64_t find(const std::string &delimiter, size_t sanitySize,
                      bool throwIfNotFound) override
    {
        calls.push_back("find '" + delimiter + "' " + std::to_string(sanitySize) + " " +
                        std::to_string(throwIfNotFound));
        return 5;
    }
    std::int64_t find(char delimiter, size_t sanitySize, bool throwIfNotFound) override
    {
        calls.push_back(std::string("find ") + delimiter + " " + std::to_string(sanitySize) + " " +
                        std::to_string(throwIfNotFound));
        return 6;
    }
    void putBack(const Ostrel::Buffer &buffer, size_t length) override
    {
        calls.push_back("putBack " + buffer.asString().substr(0, length));
    }

    std::string lastCall() const { return calls.empty() ? "" : calls.back(); }
};

// A source that returns its data in pieces of the given sizes, one piece per read (cut to the
// requested length), then 0.
class ChunkedSource : public Ostrel::Stream
{
public:
    ChunkedSource(std::string data, std::vector<size_t> pieces)
        : m_data(std::move(data)), m_pieces(std::move(pieces))
    {}
    bool canRead() override { return true; }
    using Stream::read;
    size_t read(Ostrel::Buffer &buffer, size_t length) override
    {
        ++reads;
        requested.push_back(length);
        size_t n = std::min(length, m_data.size() - m_offset);
        if (m_next < m_pieces.size())
            n = std::min(n, m_pieces[m_next++]);
        buffer.appendBytes(m_data.data() + m_offset, n);
        m_offset += n;
        return n;
    }
    size_t reads = 0;
    std::vector<size_t> requested;

private:
    std::string m_data;
    std::vector<size_t> m_pieces;
    size_t m_offset = 0, m_next = 0;
};

// Runs f on a fiber of the scheduler and waits (blocking this thread, which must not be one of
// the scheduler's) until it has ended; what f raises is raised here. Gives up after two minutes.
inline void runOnFiber(Ostrel::Scheduler &scheduler, const std::function<void()> &f)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    scheduler.schedule([done, f]() {
        try {
            f();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "fiber did not finish in time";
        std::abort();
    }
    finished.get();
}

// A plain file as a string, for checking streams against: data written at pos replaces what is
// there, a gap past the end fills with zeros, and pos moves past the data.
inline void modelWrite(std::string &model, size_t &pos, const std::string &data)
{
    if (pos > model.size())
        model.resize(pos, '\0');
    model.replace(pos, std::min(data.size(), model.size() - pos), data);
    pos += data.size();
}

// Seeks s to target, stated from one of the three anchors: 0 the start, 1 the current position
// pos, 2 the end at size. Returns what seek gave.
inline std::int64_t seekFrom(Ostrel::Stream &s, unsigned anchor, std::int64_t target,
                             std::int64_t pos, std::int64_t size)
{
    switch (anchor) {
    case 0:
        return s.seek(target, Ostrel::Stream::BEGIN);
    case 1:
        return s.seek(target - pos, Ostrel::Stream::CURRENT);
    default:
        return s.seek(target - size, Ostrel::Stream::END);
    }
}

}  // namespace kivotest
