#pragma once
// Shared pieces of the codec benchmarks: sample data, a parent that discards what it gets, timing
// of outside programs, and a registry of measured rates so that each program can print the ratio
// of our stream to its outside peer measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ostrel/buffer.h"
#include "ostrel/streams/stream.h"

namespace kivobench {

// Text-like bytes with stretches of noise: compresses to roughly a third, like logs and documents.
inline std::string sampleData(size_t n, unsigned seed = 1) {
  static const char* words[] = {"sync ", "folder ", "upload ", "chunk ", "patch ", "the ", "key ",
      "\n", "2026-12-14 ", "kivosync ", "error ", "file ", "remote ", "local ", "0x7f3a "};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 32);
  while (s.size() < n) {
    if (rng() % 16 == 0) {
      for (int i = 0; i < 24; ++i) s += static_cast<char>(rng() & 0xFF);
    } else {
      s += words[rng() % (sizeof(words) / sizeof(words[0]))];
    }
  }
  s.resize(n);
  return s;
}

class NullSink : public Ostrel::Stream {
 public:
  bool canWrite() override { return true; }
  using Stream::write;
  size_t write(const Ostrel::Buffer&, size_t length) override {
    written += length;
    return length;
  }
  size_t written = 0;
};

// Wall-clock seconds of one run of a shell command; negative when it failed.
inline double timeCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? seconds : -1.0;
}

// Bytes per second by name (the best iteration, the same rule for both sides of a ratio), filled
// by the benchmarks, read by printRatio.
inline std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

inline void recordRate(benchmark::State& state, const std::string& name, double bytes, double seconds) {
  if (seconds <= 0) {
    state.SkipWithError("timing failed");
    return;
  }
  double rate = bytes / seconds;
  double& best = rates()[name];
  if (rate > best) best = rate;
  state.counters["MB/s"] = rate / 1e6;
}

inline void printRatio(const std::string& ours, const std::string& theirs, double target) {
  auto& r = rates();
  if (!r.count(ours) || !r.count(theirs) || r[theirs] <= 0) {
    std::printf("ratio %s / %s: not measured\n", ours.c_str(), theirs.c_str());
    return;
  }
  double ratio = r[ours] / r[theirs];
  std::printf("ratio %s / %s = %.2f (%.1f MB/s vs %.1f MB/s; target at least %.2f)\n", ours.c_str(),
      theirs.c_str(), ratio, r[ours] / 1e6, r[theirs] / 1e6, target);
}

}  // namespace kivobench
