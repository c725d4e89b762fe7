/*
 * Supplies the three overlay class ids for a code name, from texts in the app key or from a
 * built-in set. All three texts are read first: none set selects the built-ins, a partial set
 * fails, and a full set is braced and parsed one by one.
 */
#include "shell/Guids.h"

#include "platform/unicode.h"
#include "shell/ConfigUtils.h"
#include "shell/ShellLog.h"

namespace kivoshell {

namespace {
const char kLogger[] = "shell:main";
}

// Same order as the value names in loadOverlayGuids; the index ties them together.
const CLSID kBuiltInOverlayClsids[3] = {
    {0x6A3F1C20, 0x5B7E, 0x4D21, {0x9C, 0x11, 0x3E, 0x2A, 0x70, 0x18, 0xB0, 0x01}},
    {0x6A3F1C21, 0x5B7E, 0x4D21, {0x9C, 0x11, 0x3E, 0x2A, 0x70, 0x18, 0xB0, 0x02}},
    {0x6A3F1C22, 0x5B7E, 0x4D21, {0x9C, 0x11, 0x3E, 0x2A, 0x70, 0x18, 0xB0, 0x03}},
};

// Adds only the brace that is missing, since CLSIDFromString expects both: "12" and "{12" each
// become "{12}".
std::string braceGuidText(const std::string &text)
{
    std::string out = text;
    if (out.find('{') == std::string::npos)
        out.insert(0, "{");
    if (out.find('}') == std::string::npos)
        out += "}";
    return out;
}

bool loadOverlayGuids(const std::string &codeName, CLSID out[3])
{
    static const char16_t *const names[3] = {u"overlay.uptodate", u"overlay.pendingchanges",
                                             u"overlay.notuploaded"};
    static const char *const labels[3] = {"overlay.upToDate:", "overlay.pendingChanges:",
                                          "overlay.notUploaded:"};
    std::string values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = readAppKeyString(codeName, names[i]);
        KIVOSHELL_LOG(LOG_VERBOSE, kLogger) << labels[i] << values[i];
    }
    if (values[0].empty() && values[1].empty() && values[2].empty()) {
        for (int i = 0; i < 3; ++i)
            out[i] = kBuiltInOverlayClsids[i];
        return true;
    }
    for (const std::string &v : values)
        if (v.empty())
            return false;
    for (int i = 0; i < 3; ++i) {
        std::u16string wide;
        std::string braced = braceGuidText(values[i]);
        // A failure at a later index leaves earlier entries of out already overwritten, so out is
        // usable only when the result is true.
        if (!platform::utf8ToUtf16(braced.data(), braced.size(), wide) ||
            FAILED(CLSIDFromString(wide.c_str(), &out[i]))) {
            KIVOSHELL_LOG(LOG_DEBUG, kLogger) << "Failed to parse GUIDs";
            return false;
        }
    }
    return true;
}

}  // namespace kivoshell
