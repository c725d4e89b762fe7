#pragma once
// A ZIP archive written front to back into an open file: deflated entries with UTF-8 names and
// their modification times, then the central directory. Enough for the support bundle; no ZIP64,
// so an entry or archive past 4 GiB, or more than 65535 entries, is refused with an exception.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace SupportBundle {

class ZipWriter
{
public:
    // fd: a file open for writing and reading at its start; not closed here.
    explicit ZipWriter(int fd);

    // Adds an entry with the bytes read from fd (to its end). Raises std::runtime_error on a
    // read or write failure or a size past the format's limits.
    void addFile(const std::string &name, int fd, std::time_t modified);
    void addData(const std::string &name, const std::string &data, std::time_t modified);
    // Writes the central directory; no entry may be added afterwards.
    void finish();

    const std::vector<std::string> &names() const;

    // Where an entry's bytes come from.
    class Source;

private:
    struct Entry
    {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint16_t dosTime = 0, dosDate = 0;
    };
    void add(const std::string &name, Source &source, std::time_t modified);
    void write(const void *data, std::size_t size);
    void writeAt(std::uint64_t offset, const void *data, std::size_t size);

    int m_fd;
    std::uint64_t m_offset = 0;
    bool m_finished = false;
    std::vector<Entry> m_entries;
    std::vector<std::string> m_names;
};

}  // namespace SupportBundle
