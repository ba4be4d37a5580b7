/*
 * Copies the part of the program's settings that page generation needs into a value of its own,
 * and turns file-name settings into paths this system can open.
 */
#include "pages/PageSettings.h"

#include <QDir>
#include <QFileInfo>

TPageSettings TPageSettings::From(const TSettings& settings)
{
    // Folder and Json are not set here and keep their defaults (empty and false), so relative
    // names start from the working directory until a caller sets Folder.
    TPageSettings page;
    page.Type = settings.Type;
    page.Games = settings.GameURL;
    page.Maps = settings.MapURL;
    page.ItemIn = settings.ItemIn;
    page.MainIn = settings.MainIn;
    page.PageIn = settings.PageIn;
    page.MainOut = settings.MainOut;
    page.PageOut = settings.PageOut;
    page.Online = settings.Online;
    page.Offline = settings.Offline;
    page.BadHost = settings.BadHost;
    page.Codes = settings.Codes;
    page.BadCode = settings.BadCode;
    page.Preview = settings.Preview;
    page.BadMap = settings.BadMap;
    page.NA = settings.NA;
    page.Gray = settings.Gray;
    return page;
}

QString LocalPath(const QString& setting)
{
    // Settings written on Windows separate folders with "\"; here it names
    // the same folder as "/".
    QString path = setting;
    path.replace(u'\\', u'/');
    return path;
}

bool SettingFileExists(const QString& path)
{
    const QString local = LocalPath(path);
    if (local.isEmpty() || local.contains(QChar(0)))
        return false;
    return QFileInfo(local).isFile();
}

QString LocalPathIn(const QString& folder, const QString& setting)
{
    const QString local = LocalPath(setting);
    // Tested after the separators are converted, so "\srv\a.html" counts as absolute here and is
    // not put under folder.
    if (folder.isEmpty() || local.isEmpty() || QDir::isAbsolutePath(local))
        return local;
    return QDir(folder).filePath(local);
}

QString TPageSettings::FilePath(const QString& setting) const
{
    return LocalPathIn(Folder, setting);
}
