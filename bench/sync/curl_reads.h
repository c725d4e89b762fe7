#pragma once
// What the benchmarks' curl floors check of their container reads.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace benchsync {

// Checks curl's write-out of the container reads ("status size length coding" a line): every read
// answered 200 with a whole x-pallox body, as many reads as expected, and the bodies on disk add
// up to what curl counted. An empty string when all is well, else the fault.
inline std::string checkContainerReads(const std::string &writeOut, size_t expected,
                                       std::uint64_t onDisk)
{
    std::ifstream in(writeOut);
    std::string line;
    size_t reads = 0;
    std::uint64_t counted = 0;
    while (std::getline(in, line)) {
        char coding[64] = {0};
        int status = 0;
        unsigned long long size = 0, length = 0;
        if (std::sscanf(line.c_str(), "%d %llu %llu %63s", &status, &size, &length, coding) != 4)
            return "a curl read gave no status, size, length and coding: " + line;
        if (status != 200 || std::string(coding) != "x-pallox")
            return "a curl read was not answered with a container: " + line;
        if (size != length || size == 0)
            return "a curl read did not come back whole: " + line;
        ++reads;
        counted += size;
    }
    if (reads != expected)
        return "curl reported " + std::to_string(reads) + " container reads of " +
               std::to_string(expected);
    if (counted != onDisk)
        return "the containers curl wrote differ in size from what it read";
    return std::string();
}

}  // namespace benchsync
