/*
 * Builds the user-visible texts for transfers, errors and history as UTF-16 strings. Each function
 * picks a resource id from a code, a direction or a count and inserts names, numbers or sizes into
 * it. The small helpers at the top load and format the pieces, and the status and summary texts
 * share one line builder. Nothing is kept between calls, so the results depend only on the
 * arguments, the loaded resources and the application and company names.
 */
#include "app/core/text_builders.h"

#include <algorithm>
#include <iomanip>
#include <locale>
#include <sstream>

#include "app/core/os_utils.h"
#include "app/core/resource_library.h"
#include "ostrel/string.h"
#include "sync/transfer/file_queue.h"

namespace {

// Transfers below this many bytes are described without a size and without the current file name.
const std::uint64_t kShowSizeFrom = 65536;

// Gives null when the notification has no detail or one of another type, so callers test the
// result. The object still belongs to the notification.
const Sync::TransferDetail *detailOf(const Sync::Notification &n)
{
    return dynamic_cast<const Sync::TransferDetail *>(n.detail.get());
}

std::u16string text(unsigned id)
{
    return loadResourceString(id);
}

std::u16string decimal(std::int64_t value)
{
    return resourceInsert(value);
}

bool isUploadType(Sync::Notification::ChangeType type)
{
    return type == Sync::Notification::UPLOAD_ERROR || type == Sync::Notification::UPLOAD_SUCCESS;
}

}  // namespace

// Scales by powers of 1024 and adds the unit's text. A negative decimals value chooses the places
// automatically.
std::u16string formatByteSize(std::uint64_t bytes, int decimals)
{
    unsigned unit;
    double divisor;
    if (bytes >= (1ull << 50)) {
        unit = 333;
        divisor = double(1ull << 50);
    } else if (bytes >= (1ull << 40)) {
        unit = 332;
        divisor = double(1ull << 40);
    } else if (bytes >= (1ull << 30)) {
        unit = 132;
        // Anything under 1 MiB uses 1024 as divisor, even below 1024 bytes: 512 bytes give 0.50 of
        // that unit in automatic mode.
        divisor = double(1ull << 30);
    } else if (bytes < (1ull << 20)) {
        unit = 134;
        divisor = 1024.0;
    } else {
        unit = 133;
        divisor = double(1ull << 20);
    }
    double x = double(bytes) / divisor;
    int places = decimals;
    // Drops the decimals when the fraction would show as .00: exactly 2 GiB gives "2", while 1.5
    // GiB gives "1.50".
    if (places < 0)
        places = (x - (double)(std::uint64_t)x) < 0.005 ? 0 : 2;
    std::ostringstream os;
    // The classic locale fixes the point as decimal sign and leaves out digit grouping, whatever
    // the global locale is.
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(places) << x;
    return Ostrel::toUtf16(os.str()) + u" " + text(unit);
}

// Takes the part after the last slash. Names over 35 UTF-16 units keep their first 25 and last 7,
// so with the three dots the result is exactly 35 long and a usual extension stays visible.
std::u16string shortenFileName(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::u16string name = Ostrel::toUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
    if (name.size() > 35)
        return name.substr(0, 25) + u"..." + name.substr(name.size() - 7);
    return name;
}

// Cuts out the middle of a path so that the result has at most maxChars units. With 20,
// "/home/me/docs/report.txt" keeps 6 at the front and becomes "/home/.../report.txt".
std::u16string compactPath(const std::u16string &path, size_t maxChars)
{
    if (maxChars >= path.size())
        return path;
    const std::u16string ellipsis = u"...";
    // With room for three units or fewer only dots fit; this also keeps the subtractions below
    // from wrapping around.
    if (maxChars <= ellipsis.size())
        return ellipsis.substr(0, maxChars);
    size_t slash = path.rfind(u'/');
    std::u16string last = slash == std::u16string::npos ? path : path.substr(slash);
    // The last name (with its "/") and the ellipsis must fit; else the name itself is cut.
    if (last.size() + ellipsis.size() > maxChars) {
        // The name is cut at its end and its slash dropped: with 12 units, "/report.txt" becomes
        // "report.tx...".
        std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
        return name.substr(0, maxChars - ellipsis.size()) + ellipsis;
    }
    // Cannot go below zero, because the test above has made sure that name and dots fit.
    size_t keep = maxChars - ellipsis.size() - last.size();
    return path.substr(0, keep) + ellipsis + last;
}

// Decides in order: files under way, then files waiting for a retry, then nothing to do. A retry
// text therefore appears only when no file is counted for this direction.
std::u16string buildTransferLine(int direction, const std::string &currentPath,
                                 const Sync::TransferCounts &s, bool summary)
{
    bool outgoing = direction == TRANSFER_OUTGOING;
    std::int64_t n = outgoing ? s.uploadFiles : s.downloadFiles;
    std::int64_t b = outgoing ? s.uploadBytes : s.downloadBytes;
    std::int64_t r = outgoing ? s.uploadRetryFiles : s.downloadRetryFiles;
    std::u16string label;
    // Incoming transfers have one label. For outgoing ones it depends on the deletes: none, at
    // least as many as the files, or a mixture. With 5 files, 5 deletes take the second case and 2
    // take the last.
    if (!outgoing)
        label = text(301);
    else if (s.uploadDeletes <= 0)
        label = text(300);
    else if (s.uploadDeletes >= s.uploadFiles)
        label = text(302);
    else
        label = text(303);
    if (n > 0) {
        // The sign is tested before the cast, since a negative count would turn into an enormous
        // unsigned one.
        bool bigEnough = b >= 0 && (std::uint64_t)b >= kShowSizeFrom;
        // The file name needs a known path, a large enough transfer and a call that is not a
        // summary. For 3 files of 70000 bytes in total, the line holds the name, the count and
        // "68.36" with its unit.
        if (summary || currentPath.empty() || !bigEnough) {
            if (bigEnough) {
                std::u16string size = formatByteSize((std::uint64_t)b);
                return n == 1 ? formatResourceString(306, label, size)
                              : formatResourceString(307, label, decimal(n), size);
            }
            return n == 1 ? formatResourceString(304, label)
                          : formatResourceString(305, label, decimal(n));
        }
        std::u16string name = shortenFileName(currentPath);
        std::u16string size = formatByteSize((std::uint64_t)b);
        return n == 1 ? formatResourceString(308, label, name, size)
                      : formatResourceString(309, label, name, decimal(n), size);
    }
    if (r > 0)
        return text(outgoing ? 146 : 159);
    // An idle summary is empty, so the caller can tell that there is nothing to show; the status
    // line has a text for this case.
    if (summary)
        return std::u16string();
    return text(outgoing ? 185 : 186);
}

std::u16string buildTransferStatusText(int direction, const std::string &currentPath,
                                       const Sync::TransferCounts &counts)
{
    return buildTransferLine(direction, currentPath, counts, false);
}

// No path is passed, as a summary names no file.
std::u16string buildTransferSummaryText(int direction, const Sync::TransferCounts &counts)
{
    return buildTransferLine(direction, std::string(), counts, true);
}

// Several kinds share one verb. Unknown kinds give empty text, so a caller has to expect that.
std::u16string buildActivityVerb(int kind)
{
    switch (kind) {
    case 1: case 3: case 20:
        return text(201);
    case 2: case 13: case 21: case 23:
        return text(202);
    case 10: case 12: case 22:
        return text(204);
    case 11:
        return text(203);
    default:
        return std::u16string();
    }
}

// Finer than buildActivityVerb: kinds 2, 13, 21 and 23 share a verb there but have separate
// sentences here. The company name is handed to each of them.
std::u16string buildHistoryActivityText(int kind)
{
    unsigned id;
    switch (kind) {
    case 1: case 3: id = 1520; break;
    case 2: id = 1521; break;
    case 10: case 12: id = 1522; break;
    case 11: id = 1523; break;
    case 13: id = 1524; break;
    case 20: id = 1525; break;
    case 21: id = 1526; break;
    case 22: id = 1527; break;
    case 23: id = 1528; break;
    default: return std::u16string();
    }
    return formatResourceString(id, OSUtils::getCompanyName());
}

// Joins the codes with hyphens inside parentheses: code 2500 with HTTP status 503 and server code
// 12 inserts "2500-503-12". Without an HTTP status only the first number is used.
std::u16string buildErrorCodeText(const Sync::Notification &n)
{
    std::u16string code = decimal(n.code);
    const Sync::TransferDetail *detail = detailOf(n);
    if (detail && detail->httpStatus != 0)
        code += u"-" + decimal(detail->httpStatus) + u"-" + decimal(detail->serverCode);
    return u"(" + formatResourceString(317, code) + u")";
}

// Starts with a space so that it can be inserted directly behind a word, and is empty when there
// is no HTTP status. Unlike buildErrorCodeText it leaves out a server code below 1: " 503" instead
// of " 503-0".
std::u16string buildErrorDetailSuffix(const Sync::Notification &n)
{
    const Sync::TransferDetail *detail = detailOf(n);
    if (!detail || detail->httpStatus == 0)
        return std::u16string();
    if (detail->serverCode < 1)
        return u" " + decimal(detail->httpStatus);
    return u" " + decimal(detail->httpStatus) + u"-" + decimal(detail->serverCode);
}

// Gives the short form of an error. Any type other than UPLOAD_ERROR is worded as a download, so
// callers should pass failures only.
std::u16string buildTransferErrorStatus(const Sync::Notification &n)
{
    bool upload = n.type == Sync::Notification::UPLOAD_ERROR;
    std::u16string operation = text(upload ? 327 : 328);
    switch (n.code) {
    case 1000: return text(205);
    case 1001: return formatResourceString(318, operation);
    case 1002: return formatResourceString(319, operation);
    case 1003: return formatResourceString(320, operation);
    case 2000: return formatResourceString(206, buildErrorDetailSuffix(n));
    case 2400: return formatResourceString(346, buildErrorDetailSuffix(n));
    case 2403: return text(211);
    case 2500: return formatResourceString(207, buildErrorDetailSuffix(n));
    case 2503: return formatResourceString(208, buildErrorDetailSuffix(n));
    case 3000: return text(209);
    case 3001: return text(210);
    case 3003: return text(316);
    case 4000: return text(212);
    case 4001: return text(213);
    case 4002: return text(214);
    case 4003: return text(215);
    case 4004: return text(216);
    case 4005: return text(217);
    case 4006: return text(278);
    case 4008: return text(314);
    // Codes without a text of their own get a general one with the numbers attached, so the error
    // can still be identified.
    default: return text(upload ? 21401 : 21402) + u" " + buildErrorCodeText(n);
    }
}

// Gives the long form. The code text is added after the switch, so known and unknown errors alike
// end with their numbers.
std::u16string buildTransferErrorDescription(const Sync::Notification &n)
{
    std::u16string app = OSUtils::getAppName();
    std::u16string company = OSUtils::getCompanyName();
    std::u16string description;
    switch (n.code) {
    case 1001: description = formatResourceString(321, app, company); break;
    case 1002: description = formatResourceString(322, company); break;
    case 1003: description = formatResourceString(323, company); break;
    case 2000: case 2400: description = formatResourceString(1529, app, company); break;
    case 2403: description = text(1534); break;
    case 2500: description = formatResourceString(1530, app, company); break;
    case 2503: description = formatResourceString(1531, company); break;
    case 3000: description = text(1532); break;
    case 3001: description = text(1533); break;
    case 3003: description = text(1535); break;
    case 4000: description = text(1536); break;
    case 4001: description = text(1537); break;
    case 4002: description = text(1538); break;
    // An upload of this kind is a local name that stays on this computer.
    case 4003:
        description = text(n.type == Sync::Notification::UPLOAD_ERROR ? 21423 : 1539);
        break;
    case 4004: description = text(1540); break;
    case 4005: description = text(1541); break;
    case 4006: description = text(1542); break;
    case 4007: description = text(1543); break;
    case 4008: description = text(1544); break;
    default:
        description = text(n.type == Sync::Notification::UPLOAD_ERROR ? 21401 : 21402);
        break;
    }
    return description + u" " + buildErrorCodeText(n);
}

// Describes one named item together with the others in its group. The counts are joined to the
// name first, so that each resource below needs only that one text, plus the operation in a few
// cases.
std::u16string buildTransferErrorText(Sync::Notification::ChangeType type, int code,
                                      const std::u16string &fileName, int count,
                                      int otherFolders)
{
    bool failed = type == Sync::Notification::UPLOAD_ERROR ||
                  type == Sync::Notification::DOWNLOAD_ERROR;
    bool upload = isUploadType(type);
    // count includes the named item, and otherFolders is limited to what remains. A count of 5
    // with 2 folders gives 4 others, of which 2 are files; a count of 3 with 9 folders gives 2
    // folders and no files. A count of 0 adds nothing.
    const int others = std::max(0, count - 1);
    const int folders = std::min(std::max(0, otherFolders), others);
    const int files = others - folders;
    std::u16string name = fileName;
    if (files == 1)
        name += text(175);
    else if (files > 1)
        name += formatResourceString(174, decimal(files));
    if (folders == 1)
        name += text(1567);
    else if (folders > 1)
        name += formatResourceString(1568, decimal(folders));
    // The type must be looked at before the code, because failures and ordinary changes use
    // separate sets of numbers. An unknown failure still gets a general text, while an unknown
    // change gives an empty one.
    if (failed) {
        std::u16string operation = text(upload ? 327 : 328);
        switch (code) {
        case 1001: return formatResourceString(324, operation, name);
        case 1002: return formatResourceString(325, operation, name);
        case 1003: return formatResourceString(326, operation, name);
        case 2403: return formatResourceString(144, name);
        case 2500: case 2503: return formatResourceString(upload ? 170 : 168, name);
        case 3000: return formatResourceString(167, name);
        case 3001: return formatResourceString(173, name);
        case 3003: return formatResourceString(315, name);
        case 4000: return formatResourceString(163, name);
        case 4001: return formatResourceString(164, name);
        case 4002: return formatResourceString(165, name);
        case 4003: return formatResourceString(upload ? 21422 : 171, name);
        case 4004: return formatResourceString(172, name);
        case 4005: return formatResourceString(166, name);
        case 4006: return formatResourceString(277, name);
        case 4007: return formatResourceString(313, name);
        default: return formatResourceString(upload ? 162 : 160, name);
        }
    }
    switch (code) {
    case 1: return formatResourceString(276, name);
    case 2: return formatResourceString(176, name);
    case 3: return formatResourceString(180, name);
    case 10: return formatResourceString(178, name);
    case 11: return formatResourceString(179, name);
    case 12: return formatResourceString(177, name);
    case 13: return formatResourceString(169, name);
    default: return std::u16string();
    }
}

// Only code 1 has a text; other codes give an empty string.
std::u16string buildSyncEngineEventText(int code)
{
    return code == 1 ? text(281) : std::u16string();
}

// Words the files and folders separately and joins them when both are present. One file and 3
// folders use the singular file text and the plural folder text with "3". Two zeros give empty
// text.
std::u16string buildNotSyncedText(std::size_t files, std::size_t folders)
{
    // Also runs for a count of zero, but that part is then left out by the tests below.
    auto counted = [](std::size_t n, unsigned one, unsigned many) {
        return n == 1 ? text(one) : formatResourceString(many, decimal(std::int64_t(n)));
    };
    const std::u16string filePart = counted(files, 1562, 1563);
    const std::u16string folderPart = counted(folders, 1564, 1565);
    if (files != 0 && folders != 0)
        return formatResourceString(1561, filePart, folderPart);
    if (files != 0)
        return formatResourceString(1560, filePart);
    if (folders != 0)
        return formatResourceString(1560, folderPart);
    return std::u16string();
}

// The flag alone selects the reason, so the caller must already know whether names clash by case.
std::u16string buildNotSyncedReason(bool caseClash)
{
    return text(caseClash ? 1569 : 1566);
}
