// The store's open and load from any file, a damaged one above all: it is
// used or refused with a reason, within its time guard, and a refused file
// is left exactly as it was.

#include "FuzzInput.h"
#include "poll/Server.h"
#include "session/Store.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.db"));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }
    TServerList servers;
    BuildServerList({QStringLiteral("a.example"), QStringLiteral("b.example:27911"), QStringLiteral("127.0.0.1")},
                    servers);
    TStore store;
    store.SetGuardSeconds(5);
    QString error;
    if (!store.Open(path, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::ReadOnly) && file.readAll() == bytes);
        return 0;
    }
    try {
        store.Load(servers, 1780000000);
        std::vector<TCycleRecord> records(servers.size());
        records[0].Players << TPlayer{QStringLiteral("p"), 3, 20};
        store.WriteCycle(servers, records, 1780000300);
    } catch (const std::exception& failure) {
        FUZZ_CHECK(failure.what()[0] != 0);
    }
    return 0;
}
