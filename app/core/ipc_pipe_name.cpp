/*
 * Builds the pipe name from the given name, the effective user's login name and the domain
 * variable, then lower-cases the whole, the given name included: "Status" for login "Ann" without
 * a domain ends in "status-ann".
 */
#include "app/core/ipc_pipe_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/unicode.h"

namespace {

// Names longer than this are left out, as a name that does not fit its buffer would be.
const std::size_t kPartLimit = 63;

// Converts into a local first, so a part that is empty, unconvertible or over 63 UTF-16 units
// leaves out unchanged, without a stray "-".
bool appendPart(std::u16string &out, const char *utf8)
{
    std::u16string part;
    if (!utf8 || !*utf8 || !platform::utf8ToUtf16(utf8, std::char_traits<char>::length(utf8), part) ||
        part.size() > kPartLimit)
        return false;
    out += u'-';
    out += part;
    return true;
}

}  // namespace

std::u16string makeIpcPipeName(const std::u16string &name)
{
    std::u16string out = u"\\\\.\\pipe\\" + name;
    passwd entry;
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        appendPart(out, found->pw_name);
    appendPart(out, std::getenv("USERDOMAIN"));
    for (char16_t &c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}
