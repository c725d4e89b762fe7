#pragma once
// Builds a file's new version from the base version and a downloaded container (wire form).
#include <string>

#include <boost/function.hpp>

#include "ostrel/streams/stream.h"

namespace Kelvane {
namespace VBI {

// Writes the new version into output, which ends up exactly the container's file size. The
// content is built in a temporary file first and copied into output only when the whole container
// was read and checked, so a damaged container or a cancel (cancelled answering true, asked after
// every chunk; Ostrel::OperationAbortedException) leaves output untouched. base may be empty for
// a container without references.
// A container whose output areas overlap one another is refused (Pallox::BadPatchFormat
// "overlapping areas"), and so is one whose
// file size exceeds the space free on the volume that receives it (Ostrel::NativeException,
// ERROR_DISK_FULL), before anything is written. cancelled is also asked within long areas.
void rebase(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
            const std::string &key, const boost::function<bool()> &cancelled);
// The same straight into output, with nothing staged: output must be fresh and empty, its file on
// the volume of spacePath (for the space check), and the caller must discard it when this fails,
// since a damaged container or a cancel leaves it partly written.
void rebaseInto(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, Ostrel::Stream::ptr output,
                const std::string &spacePath, const std::string &key,
                const boost::function<bool()> &cancelled);
// The same into a file: built in a temporary file beside it and renamed over it on success.
void rebase(Ostrel::Stream::ptr base, Ostrel::Stream::ptr patch, const std::string &outputPath,
            const std::string &key, const boost::function<bool()> &cancelled);

}  // namespace VBI
}  // namespace Kelvane
