#pragma once

#include "base/Settings.h"

#include <QString>
#include <QStringList>

// The settings that page generation reads, taken from the window's controls
// at the moment of the call.
struct TPageSettings
{
    // 0 "Plain"; every other value, an unknown one included, means HTML, so
    // server text reaches a page unescaped only when Plain was chosen.
    int Type = 1;
    QStringList Games; // lines of the games list: name "|" address
    QStringList Maps;  // lines of the maps list: name " " address
    QString ItemIn, MainIn, PageIn, MainOut, PageOut;
    QString Online, Offline, BadHost;
    QString Codes, BadCode, Preview, BadMap;
    QString NA, Gray;
    // The folder that relative file names are taken from: the settings
    // file's. Empty: the working directory.
    QString Folder;
    // The values go into JSON strings (a notification's body): every value
    // is escaped as JSON string content and none is markup.
    bool Json = false;

    bool Html() const { return Type != 0 && !Json; }
    // A file-name setting as a path to open: LocalPath, and a relative one
    // taken from Folder.
    QString FilePath(const QString& setting) const;
    static TPageSettings From(const TSettings& settings);
    bool operator==(const TPageSettings&) const = default;
};

// A path from a setting as this system uses it: "\" separates folders like
// "/", so settings written as "flags\{cclow}.png" work unchanged.
QString LocalPath(const QString& setting);

// A file-name setting relative to folder (unless it is absolute or the
// folder is empty), as LocalPath gives it.
QString LocalPathIn(const QString& folder, const QString& setting);

// Whether a path from a setting names an existing file. A path that cannot
// name a file (empty, holding a NUL) or names a folder counts as no file.
bool SettingFileExists(const QString& path);
