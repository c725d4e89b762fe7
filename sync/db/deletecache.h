#pragma once
// Recently deleted contents kept by SHA-1 in one folder, with their signatures, so that a later
// download of the same content can use them as a patch base. The folder listing, the names and the
// modification times are the cache's whole state.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Kelvane {
namespace VBI {
class Signature;
}
}  // namespace Kelvane

namespace Sync {

class DeleteCache
{
public:
    typedef boost::shared_ptr<DeleteCache> ptr;
    typedef boost::shared_ptr<Kelvane::VBI::Signature> SignaturePtr;

    // Creates the folder with its parents; std::runtime_error "Failed to create delete cache
    // directory" when that fails or when the path is not a plain absolute folder path.
    explicit DeleteCache(const std::string &directory);

    // The folder joined with the lower-case hex text of the digest.
    std::string entryPath(const std::string &sha1) const;
    // Moves the file into the cache under its digest (and writes the signature beside it); true
    // when the file now sits in the cache.
    bool store(const std::string &path, const std::string &sha1, const SignaturePtr &signature);
    SignaturePtr getSignature(const std::string &sha1);
    // Deletes a content entry and its ".sig"; anything that is not an entry of this folder is left.
    void removeEntry(const std::string &path);
    bool isLowDiskSpace();
    // Removes expired entries, then the oldest while over the size limit, then orphaned ".sig".
    void cleanup(const std::function<bool()> &shouldStop);

    const std::string &directory() const { return m_dir; }

private:
    bool isOwnEntry(const std::string &path) const;
    bool writeSignature(const std::string &path, const std::string &bytes);

    std::string m_dir;
    // The remote synchroniser's fibers and the clean-up task run on several threads: each change
    // to the folder happens under this (no call inside switches fibers).
    std::mutex m_mutex;
};

}  // namespace Sync
