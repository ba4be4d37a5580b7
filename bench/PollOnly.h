#pragma once

// A session's settings for timing the poll cycle alone: no templates and no
// server pages, only the main page in the benchmark's own folder, 256
// servers at once and a time-out of 3 s.

#include "base/Settings.h"

#include <QTemporaryDir>

namespace Bench {

inline void PollOnly(TSettings& settings, const QTemporaryDir& folder)
{
    settings.ItemIn.clear();
    settings.PageIn.clear();
    settings.MainIn.clear();
    settings.MainOut = folder.filePath(QStringLiteral("servers.html"));
    settings.PageOut.clear();
    settings.Parallel = 256;
    settings.Timeout = 3;
}

} // namespace Bench
