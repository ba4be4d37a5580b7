// The best players of a hostile server: one listed server whose every reply
// carries 1000 names never seen before, for 1000 cycles (5 minutes apart on
// an injected clock), written into a fresh store as the session writes it.
// Prints, every 100 cycles, the rows of the best players, the file's size
// (with its write-ahead log) and the process's resident memory. The store
// keeps TStore::BestKept best players a server, so the rows stay at that
// and the file and the memory level off instead of growing with every name.
//
// Options: --cycles N (default 1000), --names N (default 1000). Build
// Release for figures that mean something. Not run by ctest.

#include "poll/Server.h"
#include "session/Store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>

namespace {

// The resident set of this process in KB, from /proc.
long ResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

qint64 BestRows(const QString& path)
{
    sqlite3* db = nullptr;
    qint64 rows = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM best", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

qint64 FileSize(const QString& path)
{
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption cyclesOption(QStringLiteral("cycles"), QStringLiteral("cycles to run"),
                                          QStringLiteral("N"), QStringLiteral("1000"));
    const QCommandLineOption namesOption(QStringLiteral("names"), QStringLiteral("new names a reply"),
                                         QStringLiteral("N"), QStringLiteral("1000"));
    parser.addOptions({cyclesOption, namesOption});
    parser.process(app);
    const int cycles = parser.value(cyclesOption).toInt();
    const int names = parser.value(namesOption).toInt();

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString path = dir.filePath(QStringLiteral("state.db"));
    TServerList servers;
    BuildServerList({QStringLiteral("hostile.example")}, servers);
    TStore store;
    QString error;
    if (!store.Open(path, &error)) {
        std::fprintf(stderr, "cannot open the store: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 t0 = 1780000000;
    store.Load(servers, t0);

    std::printf("%d new names a reply, %d best players kept a server\n", names, TStore::BestKept);
    std::printf("%8s %10s %12s %10s\n", "cycle", "best rows", "store KB", "RSS KB");
    std::printf("%8d %10lld %12lld %10ld\n", 0, BestRows(path), FileSize(path) / 1024, ResidentKb());
    qint64 serial = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const qint64 now = t0 + 300LL * cycle;
        TCycleRecord record;
        record.Sample.Time = now;
        record.Sample.Status = statusOnline;
        record.Sample.Players = names;
        record.Sample.Limit = 65535;
        record.Players.reserve(names);
        for (int i = 0; i < names; ++i, ++serial)
            record.Players << TPlayer{QStringLiteral("hostile name %1").arg(serial), 1 + serial % 997, 20};
        store.WriteCycle(servers, {record}, now);
        if (cycle % 100 == 0 || cycle == cycles)
            std::printf("%8d %10lld %12lld %10ld\n", cycle, BestRows(path), FileSize(path) / 1024, ResidentKb());
    }
    return 0;
}
