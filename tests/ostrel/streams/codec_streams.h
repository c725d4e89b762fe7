#pragma once
// Parents for the codec tests: a read-only source that hands out its bytes in uneven pieces and a
// write-only sink that takes only part of each write, plus loops that drive a stream to the end
// and a way to ask python3 about bytes.
#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"
#include "peers/command.h"

namespace kivotest {

class SourceStream : public Ostrel::Stream {
 public:
  typedef boost::shared_ptr<SourceStream> ptr;
  // Pieces are drawn between 1 and maxPiece bytes (seeded, so runs repeat).
  SourceStream(std::string data, size_t maxPiece = ~(size_t)0, unsigned seed = 1)
      : m_data(std::move(data)), m_maxPiece(maxPiece), m_rng(seed) {}
  bool canRead() override { return true; }
  void close(CloseType type) override { closes.push_back(type); }
  using Stream::read;
  size_t read(Ostrel::Buffer& buffer, size_t length) override {
    ++reads;
    size_t n = std::min(length, m_data.size() - m_offset);
    if (m_maxPiece != ~(size_t)0 && n > 1) n = std::min<size_t>(n, 1 + m_rng() % m_maxPiece);
    buffer.appendBytes(m_data.data() + m_offset, n);
    m_offset += n;
    return n;
  }
  size_t consumed() const { return m_offset; }
  size_t reads = 0;
  std::vector<int> closes;

 private:
  std::string m_data;
  size_t m_offset = 0;
  size_t m_maxPiece;
  std::mt19937 m_rng;
};

class SinkStream : public Ostrel::Stream {
 public:
  typedef boost::shared_ptr<SinkStream> ptr;
  explicit SinkStream(size_t maxWrite = ~(size_t)0) : maxWrite(maxWrite) {}
  bool canWrite() override { return true; }
  void close(CloseType type) override { closes.push_back(type); }
  void flush(bool flushParent) override { ++flushes; }
  using Stream::write;
  size_t write(const Ostrel::Buffer& buffer, size_t length) override {
    if (failWrites) throw std::runtime_error("sink refuses");
    size_t n = std::min(length, maxWrite);
    data += buffer.asString().substr(0, n);
    return n;
  }
  std::string data;
  size_t maxWrite;
  bool failWrites = false;
  int flushes = 0;
  std::vector<int> closes;
};

// Reads until the stream reports its end; asks for `chunk` bytes each time.
inline std::string readAll(Ostrel::Stream& stream, size_t chunk = 65536) {
  std::string out;
  Ostrel::Buffer buffer;
  for (size_t guard = 0; guard < 100000000; ++guard) {
    size_t n = stream.read(buffer, chunk);
    if (n == 0) break;
    out += buffer.asString();
    buffer.clear();
  }
  return out;
}

// Writes all of `data`, in pieces of random size up to maxPiece, looping on partial writes.
inline void writeAll(Ostrel::Stream& stream, const std::string& data, size_t maxPiece = 65536,
    unsigned seed = 2) {
  std::mt19937 rng(seed);
  size_t offset = 0;
  while (offset < data.size()) {
    size_t piece = std::min<size_t>(data.size() - offset, 1 + rng() % maxPiece);
    Ostrel::Buffer buffer;
    buffer.appendBytes(data.data() + offset, piece);
    while (buffer.readableSize()) {
      size_t n = stream.write(buffer, buffer.readableSize());
      buffer.consumeFront(n);
      offset += n;
    }
  }
}

// Bytes that compress somewhat: words from a small vocabulary mixed with random runs.
inline std::string sampleData(size_t n, unsigned seed = 3) {
  static const char* words[] = {"sync ", "folder ", "upload ", "chunk ", "patch ", "key ",
      "\n", "0123456789", "kivosync "};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    if (rng() % 8 == 0) {
      for (int i = 0; i < 16; ++i) s += static_cast<char>(rng() & 0xFF);
    } else {
      s += words[rng() % (sizeof(words) / sizeof(words[0]))];
    }
  }
  s.resize(n);
  return s;
}

inline std::string randomData(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Runs a python3 script with `input` on its standard input.
inline CommandResult runPython(const std::string& script, const std::string& input = std::string()) {
  TempDir dir;
  writeFile(dir.file("script.py"), script);
  return runCommand("python3 '" + dir.file("script.py") + "'", input);
}

}  // namespace kivotest
