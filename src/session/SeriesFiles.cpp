#include "session/SeriesFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>

#include <algorithm>

#include "pages/JsonFeed.h"

namespace {

bool Letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
           c == u'-';
}

bool HexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

bool Digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

bool IsSeriesFileName(QStringView name)
{
    const QStringView suffix = u".json";
    if (!name.endsWith(suffix))
        return false;
    name.chop(suffix.size());
    // The port: the digits after the last "_", a "-" before them as a
    // number may be written.
    const qsizetype cut = name.lastIndexOf(u'_');
    if (cut < 0)
        return false;
    QStringView port = name.mid(cut + 1);
    if (port.startsWith(u'-'))
        port = port.mid(1);
    if (port.isEmpty() || (port.size() > 1 && port.front() == u'0'))
        return false;
    for (const QChar c : port) {
        if (!Digit(c))
            return false;
    }
    // The host, byte by byte.
    const QStringView host = name.left(cut);
    for (qsizetype i = 0; i < host.size(); ++i) {
        const QChar c = host[i];
        if (Letter(c))
            continue;
        if (c != u'~' || i + 2 >= host.size() || !HexDigit(host[i + 1]) || !HexDigit(host[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

QList<std::pair<QString, QString>> RemoveUnlistedSeries(const QString& folder, const TServerList& servers)
{
    QSet<QString> listed;
    listed.reserve(qsizetype(servers.size()));
    for (const auto& server : servers)
        listed.insert(SeriesFileName(*server));
    QList<std::pair<QString, QString>> failures;
    const QDir dir(folder);
    // Links are left alone: the program replaces its files, it never makes
    // a link, so a link there is someone else's. The folder holds a file per
    // server: only the names to remove are kept, in the order of the names.
    QStringList names;
    QDirIterator files(folder, {QStringLiteral("*.json")}, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    while (files.hasNext()) {
        files.next();
        const QString name = files.fileName();
        if (!listed.contains(name) && IsSeriesFileName(name))
            names.append(name);
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    for (const QString& name : std::as_const(names)) {
        QFile file(dir.filePath(name));
        if (!file.remove())
            failures.append({file.fileName(), file.errorString()});
    }
    return failures;
}
