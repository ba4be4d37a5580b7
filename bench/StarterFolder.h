#pragma once

// What the benchmarks that run a whole program share: a working folder with
// the starter settings, the machine's load to print beside figures, and the
// processor time of the calling thread.

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <time.h>

// The starter working folder (scripts/working-folder.sh) with the fake
// servers as its Server list and each "KEY=VALUE" of sets in place of the
// starter's line for that key.
inline bool PrepareStarterFolder(const QString& folder, const QStringList& addresses, const QStringList& sets)
{
    QProcess layout;
    layout.start(QStringLiteral("bash"),
                 {QStringLiteral(VEXMOOR_BENCH_DIR "/../scripts/working-folder.sh"), folder});
    if (!layout.waitForFinished(60000) || layout.exitCode() != 0)
        return false;
    QFile ini(folder + QStringLiteral("/Vexmoor.ini"));
    if (!ini.open(QIODevice::ReadOnly))
        return false;
    QByteArrayList lines = ini.readAll().split('\n');
    ini.close();
    for (QByteArray& line : lines) {
        if (line.startsWith("Server="))
            line = "Server=" + addresses.join(u',').toUtf8() + '\r';
        for (const QString& set : sets) {
            const QByteArray key = set.section(u'=', 0, 0).toUtf8() + '=';
            if (line.startsWith(key))
                line = set.toUtf8() + '\r';
        }
    }
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    ini.write(lines.join('\n'));
    return true;
}

// The load averages of /proc/loadavg, or "?".
inline QByteArray LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArray("?");
}

// The processor time of the calling thread, in nanoseconds.
inline qint64 ThreadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}
