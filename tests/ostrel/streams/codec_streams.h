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

class SourceStream : public Ostrel::Stream
{
public:
    typedef boost::shared_ptr<SourceStream> ptr;
    // Pieces are drawn between 1 and maxPiece bytes (seeded, so runs repeat).
    SourceStream(std::string data, size_t maxPiece = ~(size_t)0, unsigned seed = 1)
        : m_data(std::move(data)), m_maxPiece(maxPiece), m_rng(seed)
    {}
    bool canRead() override { return true; }
    void close(CloseType type) override { closes.push_back(type); }
    using Stream::read;
    size_t read(Ostrel::Buffer &buffer, size_t length) override
    {
        ++reads;
        size_t n = std::min(length, m_data.size() - m_offset);
        if (m_maxPiece != ~(size_t)0 && n > 1)
            n = std::min<size_t>(n, 1 + m_rng() % m_maxPiece);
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

class SinkStream : public Ostrel::Stream
{
public:
    typedef boost::shared_ptr<SinkStream> ptr;
    explicit SinkStream(size_t maxWrite = ~(size_t)0) : maxWrite(maxWrite) {}
    bool canWrite() override { return true; }
    void close(CloseType type) override { closes.push_back(type); }
    void flush(bool flushParent) override { ++flushes; }
    using Stream::write;
    size_t write(const Ostrel::Buffer &buffer, size_t length) override
    {
        if (failWrites)
            throw std::runtime_error("sink refuses");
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
inline std::string readAll(Ostrel::Stream &stream, size_t chunk = 65536)
{
    std::string out;
    Ostrel::Buffer buffer;
    for (size_t guard = 0; guard < 100000000; ++guard) {
        size_t n = stream.read(buffer, chunk);
        if (n == 0)
            break;
        out += buffer.asString();
        buffer.clear();
    }
    return out;
}

// Writes all of `data`, in pieces of random size up to maxPiece, looping on partial writes.
inline void writeAll(Ostrel::Stream &stream, const std::string &data, size_t maxPiece = 65536,
                     unsigned seed = 2)
{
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
inline std::string sampleData(size_t n, unsigned seed = 3)
{
    static const char *words[] = {"sync ", "folder ", "upload ",    "chunk ",   "patch ",
                                  "key ",  "\n",      "0123456789", "kivosync "};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        if (rng() % 8 == 0) {
            for (int i = 0; i < 16; ++i)
                s += static_cast<char>(rng() & 0xFF);
        } else {
            s += words[rng() % (sizeof(words) / sizeof(words[0]))];
        }
    }
    s.resize(n);
    return s;
}

inline std::string randomData(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Runs a python3 script with `input` on its standard input.
inline CommandResult runPython(const std::string &script, const std::string &input = std::string())
{
    TempDir dir;
    writeFile(dir.file("script.py"), script);
    return runCommand(python3() + " '" + dir.file("script.py") + "'", input);
}

// One python3 run for many codec jobs (python starts slowly on a loaded machine). Each job names
// an operation, an argument and its input; the result holds the output bytes, or "ERR:" and the
// exception's class name when python refused the input.
//   zdecompress WBITS   zlib.decompress(input, wbits)
//   zpartial WBITS      what a decompressobj yields from input that may not be complete yet
//   zcompress WBITS     zlib.compressobj(6, DEFLATED, wbits) over input
//   zdict DICT          zlib data made with the preset dictionary DICT
//   xzdecompress -      lzma.decompress(input, FORMAT_XZ)
//   xzcompress PRESET   lzma.compress(input, FORMAT_XZ, CHECK_CRC64, preset)
//   gzdecompress -      gzip.decompress(input)
struct CodecJob
{
    std::string op, arg, input;
};

inline std::vector<std::string> pythonCodec(const std::vector<CodecJob> &jobs)
{
    TempDir dir;
    std::string manifest;
    for (size_t i = 0; i < jobs.size(); ++i) {
        std::string in = dir.file("in" + std::to_string(i));
        writeFile(in, jobs[i].input);
        manifest += jobs[i].op + " " + jobs[i].arg + " " + in + " " +
                    dir.file("out" + std::to_string(i)) + "\n";
    }
    writeFile(dir.file("jobs"), manifest);
    writeFile(dir.file("codec.py"),
              "import sys, zlib, lzma, gzip\n"
              "for line in open(sys.argv[1]):\n"
              "    op, arg, src, dst = line.split()\n"
              "    data = open(src, 'rb').read()\n"
              "    try:\n"
              "        if op == 'zdecompress': out = zlib.decompress(data, int(arg))\n"
              "        elif op == 'zpartial': out = zlib.decompressobj(int(arg)).decompress(data)\n"
              "        elif op == 'zcompress':\n"
              "            c = zlib.compressobj(6, zlib.DEFLATED, int(arg)); out = "
              "c.compress(data) + c.flush()\n"
              "        elif op == 'zdict':\n"
              "            c = zlib.compressobj(6, zlib.DEFLATED, 15, 8, 0, arg.encode()); out = "
              "c.compress(data) + c.flush()\n"
              "        elif op == 'xzdecompress': out = lzma.decompress(data, lzma.FORMAT_XZ)\n"
              "        elif op == 'xzcompress': out = lzma.compress(data, lzma.FORMAT_XZ, "
              "lzma.CHECK_CRC64, int(arg))\n"
              "        elif op == 'gzdecompress': out = gzip.decompress(data)\n"
              "        else: raise SystemExit('unknown op ' + op)\n"
              "    except (zlib.error, lzma.LZMAError, EOFError, OSError) as e:\n"
              "        out = ('ERR:' + type(e).__name__).encode()\n"
              "    open(dst, 'wb').write(out)\n");
    CommandResult r =
        runCommand(python3() + " '" + dir.file("codec.py") + "' '" + dir.file("jobs") + "'");
    std::vector<std::string> outputs;
    if (r.status != 0)
        return outputs;
    for (size_t i = 0; i < jobs.size(); ++i)
        outputs.push_back(readFile(dir.file("out" + std::to_string(i))));
    return outputs;
}

}  // namespace kivotest
