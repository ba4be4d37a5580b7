#pragma once

#include "base/Settings.h"

#include <QString>
#include <QStringList>

// The settings that page generation reads, taken from the window's controls
// at the moment of the call.
struct TPageSettings
{
    int Type = 1; // only 1 means HTML
    QStringList Games; // lines of the games list: name "|" address
    QStringList Maps;  // lines of the maps list: name " " address
    QString ItemIn, MainIn, PageIn, MainOut, PageOut;
    QString Online, Offline, BadHost;
    QString Codes, BadCode, Preview, BadMap;
    QString NA, Gray;

    bool Html() const { return Type == 1; }
    static TPageSettings From(const TSettings& settings);
};

// A path from a setting as this system uses it: "\" separates folders like
// "/", so settings written as "flags\{cclow}.png" work unchanged.
QString LocalPath(const QString& setting);

// Whether a path from a setting names an existing file. A path that cannot
// name a file (empty, holding a NUL) or names a folder counts as no file.
bool SettingFileExists(const QString& path);
