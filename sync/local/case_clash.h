#pragma once
// The detail of the UPLOAD_ERROR "Illegal Path" told for a local name that is skipped because
// another one beside it, differing only in letter case, is synced (LocalChangeDetector::
// reportCaseClash): the name itself is one every computer can hold, so whoever shows the item
// gives this reason instead of the name rule's.
#include <string>

#include "sync/services/notifications.h"

namespace Sync {

class CaseClashDetail : public NotificationDetail
{
public:
    explicit CaseClashDetail(const std::string &keptPath) : kept(keptPath) {}

    std::string kept;  // the local name that is synced
};

}  // namespace Sync
