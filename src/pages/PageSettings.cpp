/*
 * Takes the pages' share of a full set of settings and turns file-name settings into paths;
 * LocalPathIn and SettingFileExists both start from LocalPath, so "\" separates folders in either.
 */
#include "pages/PageSettings.h"

#include <QDir>
#include <QFileInfo>

namespace {

const TSettings& DesignValues()
{
    static const TSettings values;
    return values;
}

} // namespace

TPageSettings::TPageSettings() : TSettings(DesignValues()) {}

TPageSettings TPageSettings::From(const TSettings& settings)
{
    // Folder and Json are not set here: they stay empty and false until the caller fills them in.
    TPageSettings page;
    for (const TSettingInfo& info : SettingsTable()) {
        if (info.Page)
            info.CopyValue(settings, page);
    }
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
    // A relative path is tested against the working directory, not Folder.
    const QString local = LocalPath(path);
    if (local.isEmpty() || local.contains(QChar(0)))
        return false;
    return QFileInfo(local).isFile();
}

QString LocalPathIn(const QString& folder, const QString& setting)
{
    const QString local = LocalPath(setting);
    // An empty setting stays empty instead of turning into the folder itself.
    if (folder.isEmpty() || local.isEmpty() || QDir::isAbsolutePath(local))
        return local;
    return QDir(folder).filePath(local);
}

QString TPageSettings::FilePath(const QString& setting) const
{
    return LocalPathIn(Folder, setting);
}
