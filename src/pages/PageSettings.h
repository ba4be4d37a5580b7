#pragma once

#include "base/Settings.h"

#include <QString>
#include <QStringList>

// The settings that page generation reads, taken from the window's controls
// at the moment of the call: those the settings table marks as the pages'
// (TSettingInfo::Page), under their names in TSettings. From takes exactly
// those; every other setting holds its design value here, so a page never
// reads one the window does not lock during a cycle.
struct TPageSettings : TSettings
{
    // Type: 0 "Plain"; every other value, an unknown one included, means
    // HTML, so server text reaches a page unescaped only when Plain was
    // chosen.

    // The folder that relative file names are taken from: the settings
    // file's. Empty: the working directory.
    QString Folder;
    // The values go into JSON strings (a notification's body): every value
    // is escaped as JSON string content and none is markup.
    bool Json = false;

    // The design values; made from one kept copy, so making one is cheap.
    TPageSettings();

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
