#include "pages/ClientList.h"

#include "pages/ServerInfo.h"

#include <QFileInfo>
#include <QSet>

TClientLists ClientLists(const TServerList& servers)
{
    TClientLists lists;
    QSet<quint64> listed;
    for (const auto& server : servers) {
        const std::optional<TJoinAddress> join = JoinAddress(*server);
        if (!join)
            continue;
        // A server listed twice (by name and by address, or by two names)
        // is one server to a client.
        const quint64 key = (quint64(join->Address) << 16) | join->Port;
        if (listed.contains(key))
            continue;
        listed.insert(key);
        lists.Plain += join->Text().toLatin1() + '\n';
        const char record[6] = {char(join->Address >> 24), char(join->Address >> 16),
                                char(join->Address >> 8),  char(join->Address),
                                char(join->Port >> 8),     char(join->Port)};
        lists.Binary.append(record, sizeof record);
    }
    return lists;
}

QString BinaryListName(const QString& plainName)
{
    const QFileInfo info(plainName);
    const QString suffix = info.suffix();
    if (suffix.isEmpty() || suffix.compare(QLatin1String("bin"), Qt::CaseInsensitive) == 0)
        return plainName + QStringLiteral(".bin");
    return plainName.chopped(suffix.size()) + QStringLiteral("bin");
}
