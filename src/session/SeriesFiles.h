#pragma once

#include "poll/Server.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <utility>

// The series files beside a feed (one per listed server, named by
// SeriesFileName) outlive their servers unless removed: a server dropped
// from the list, or found once through a master, would leave its file in
// the folder for good.

// Whether a name is one that SeriesFileName writes: letters, digits, "."
// and "-", or "~" and two upper-case hex digits, then "_", the port and
// ".json".
bool IsSeriesFileName(QStringView name);

// Removes the series files in folder that no server of the list has. Only
// regular files named as SeriesFileName names them are touched; whatever
// else the folder holds stays. Returns each file that could not be removed
// with the reason.
QList<std::pair<QString, QString>> RemoveUnlistedSeries(const QString& folder, const TServerList& servers);
