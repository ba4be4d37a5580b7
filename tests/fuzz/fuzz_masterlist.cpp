// A master's answer to "query", datagram by datagram, as the master client
// reads it: any bytes never crash, what is kept is at most MaxServers, each
// once, every one passing the check, and it writes back as it was read;
// the Exclude lines, ranges included, read from any text.

#include "FuzzInput.h"
#include "poll/Found.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFuzzInput input(data, size);
    const quint32 master = input.Number<quint32>();
    const int maxServers = 1 + input.Byte() % 64;
    TLocalNetworks local;
    local.Addresses.insert(input.Number<quint32>());
    local.Broadcasts.insert(input.Number<quint32>());
    const TFoundCheck check(master, local, {27910, 27900});
    const TExcludeList exclude(QString::fromLatin1(input.Piece()).split(u','));

    // The datagrams, each after its length byte; every one gets the header
    // when the length's top bit says so.
    TMasterAnswer answer(check, maxServers);
    qint64 bytes = 0;
    while (!input.Empty()) {
        const uint8_t length = input.Byte();
        QByteArray datagram;
        if (length & 0x80)
            datagram = ServerListHeader();
        for (int i = 0; i < (length & 0x7f) && !input.Empty(); ++i)
            datagram.append(char(input.Byte()));
        const bool ended = answer.Ended();
        answer.Take(datagram);
        if (!ended)
            bytes += datagram.size();
        FUZZ_CHECK(answer.Bytes() == bytes);
    }
    FUZZ_CHECK(answer.Servers().size() <= size_t(maxServers));
    FUZZ_CHECK(!answer.Bad() || answer.Servers().empty());
    FUZZ_CHECK(!answer.Flood() || answer.Bytes() > TMasterAnswer::ReadLimit(maxServers));
    QSet<quint64> keys;
    for (const TFoundServer& server : answer.Servers()) {
        FUZZ_CHECK(check.Check(server.Address, server.Port) == TFoundDrop::None);
        FUZZ_CHECK(server.Port >= 1024 && (server.Address >> 24) != 0 && (server.Address >> 28) < 14);
        FUZZ_CHECK(!keys.contains(server.Key()));
        keys.insert(server.Key());
        (void)exclude.Contains(server.Address, server.Port);
    }

    std::vector<TFoundServer> back;
    for (const QByteArray& datagram : WriteServerLists(answer.Servers())) {
        FUZZ_CHECK(datagram.size() <= 1400);
        FUZZ_CHECK(ReadServerList(datagram, back));
    }
    FUZZ_CHECK(back.size() == answer.Servers().size());
    for (size_t i = 0; i < back.size(); ++i)
        FUZZ_CHECK(back[i].Key() == answer.Servers()[i].Key());
    return 0;
}
