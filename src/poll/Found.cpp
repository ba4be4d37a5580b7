#include "poll/Found.h"

#include <QHash>
#include <QNetworkInterface>
#include <QtEndian>

#include "base/TextUtil.h"

#include <algorithm>
#include <memory>

namespace {

const char HeaderBytes[] = "\xff\xff\xff\xffservers ";
constexpr int HeaderSize = int(sizeof HeaderBytes) - 1;
constexpr int EntrySize = 6;

// Ports above 1023 of services that answer a small datagram with a large
// one (SSDP, mDNS, memcached): no game server listens there.
bool IsReflectorPort(quint16 port)
{
    return port == 1900 || port == 5353 || port == 11211;
}

} // namespace

QByteArray ServerListHeader()
{
    return QByteArray(HeaderBytes, HeaderSize);
}

bool ReadServerList(const QByteArray& datagram, std::vector<TFoundServer>& entries)
{
    // Some masters end the word with a line feed instead of the space.
    if (datagram.size() < HeaderSize || !datagram.startsWith(QByteArrayView(HeaderBytes, HeaderSize - 1)) ||
        (datagram[HeaderSize - 1] != ' ' && datagram[HeaderSize - 1] != '\n'))
        return false;
    const auto* bytes = reinterpret_cast<const uchar*>(datagram.constData());
    for (qsizetype at = HeaderSize; at + EntrySize <= datagram.size(); at += EntrySize) {
        TFoundServer entry;
        entry.Address = qFromBigEndian<quint32>(bytes + at);
        entry.Port = qFromBigEndian<quint16>(bytes + at + 4);
        entries.push_back(entry);
    }
    return true;
}

QByteArrayList WriteServerLists(const std::vector<TFoundServer>& entries, int maxBytes)
{
    const int perDatagram = std::max(1, (maxBytes - HeaderSize) / EntrySize);
    QByteArrayList datagrams;
    size_t at = 0;
    do {
        const size_t count = std::min(entries.size() - at, size_t(perDatagram));
        QByteArray datagram = ServerListHeader();
        datagram.reserve(HeaderSize + int(count) * EntrySize);
        for (size_t i = at; i < at + count; ++i) {
            uchar entry[EntrySize];
            qToBigEndian<quint32>(entries[i].Address, entry);
            qToBigEndian<quint16>(entries[i].Port, entry + 4);
            datagram.append(reinterpret_cast<const char*>(entry), EntrySize);
        }
        datagrams << datagram;
        at += count;
    } while (at < entries.size());
    return datagrams;
}

bool IsServerAddress(quint32 address, quint16 port, bool loopbackAllowed)
{
    if (port == 0)
        return false;
    const quint32 first = address >> 24;
    if (first == 0) // 0.0.0.0 and the rest of "this network": nothing can be sent there
        return false;
    if (address == 0xffffffffu) // broadcast
        return false;
    if (first >= 224 && first <= 239) // multicast
        return false;
    if (first == 127 && !loopbackAllowed)
        return false;
    return true;
}

TLocalNetworks TLocalNetworks::OfThisMachine()
{
    TLocalNetworks local;
    for (const QNetworkInterface& link : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : link.addressEntries()) {
            bool ok = false;
            const quint32 address = entry.ip().toIPv4Address(&ok);
            if (!ok)
                continue;
            local.Addresses.insert(address);
            const quint32 broadcast = entry.broadcast().toIPv4Address(&ok);
            if (ok && broadcast != 0)
                local.Broadcasts.insert(broadcast);
            // Also where the system names none (a point-to-point link): the
            // top address of the network.
            const int bits = entry.prefixLength();
            if (bits >= 1 && bits <= 30)
                local.Broadcasts.insert(address | (0xffffffffu >> bits));
        }
    }
    return local;
}

bool IsPrivateAddress(quint32 address)
{
    return (address >> 24) == 10 || (address >> 20) == (0xac100000u >> 20) || (address >> 16) == 0xc0a8 ||
           (address >> 22) == (0x64400000u >> 22);
}

TFoundCheck::TFoundCheck(quint32 master, TLocalNetworks local, QList<quint16> ownPorts)
    : mLoopbackAllowed((master >> 24) == 127), mPrivateAllowed(mLoopbackAllowed || IsPrivateAddress(master)),
      mLocal(std::move(local)), mOwnPorts(std::move(ownPorts))
{
}

TFoundDrop TFoundCheck::Check(quint32 address, quint16 port) const
{
    const quint32 first = address >> 24;
    if (port < 1024 || IsReflectorPort(port))
        return TFoundDrop::Port;
    if (first == 0)
        return TFoundDrop::ThisNetwork;
    if (first == 127 && !mLoopbackAllowed)
        return TFoundDrop::Loopback;
    if ((address >> 16) == 0xa9fe)
        return TFoundDrop::LinkLocal;
    if (first >= 224 && first <= 239)
        return TFoundDrop::Multicast;
    if (address == 0xffffffffu)
        return TFoundDrop::Broadcast;
    if (first >= 240)
        return TFoundDrop::Reserved;
    if (mLocal.Broadcasts.contains(address))
        return TFoundDrop::Broadcast;
    // Every loopback address is this machine.
    if ((first == 127 || mLocal.Addresses.contains(address)) && mOwnPorts.contains(port))
        return TFoundDrop::Own;
    if (!mPrivateAllowed && IsPrivateAddress(address))
        return TFoundDrop::Private;
    return TFoundDrop::None;
}

TMasterAnswer::TMasterAnswer(TFoundCheck check, int maxServers)
    : mCheck(std::move(check)), mMaxServers(size_t(std::max(maxServers, 1)))
{
}

void TMasterAnswer::Take(const QByteArray& datagram)
{
    if (Ended())
        return;
    mBytes += datagram.size();
    if (!mBad) {
        mEntries.clear();
        if (!ReadServerList(datagram, mEntries)) {
            mBad = true;
            mSeen = QSet<quint64>();
            std::vector<TFoundServer>().swap(mServers);
        }
        for (const TFoundServer& entry : mEntries) {
            const quint64 key = entry.Key();
            if (mSeen.contains(key))
                continue; // named again
            mSeen.insert(key);
            if (mCheck.Check(entry.Address, entry.Port) != TFoundDrop::None) {
                ++mDropped;
                continue;
            }
            if (mServers.size() >= mMaxServers) {
                mFull = true; // one more than it may add
                break;
            }
            mServers.push_back(entry);
        }
    }
    mFlood = !mFull && mBytes > ReadLimit(int(mMaxServers));
    if (Ended()) {
        mSeen = QSet<quint64>();
        std::vector<TFoundServer>().swap(mEntries);
    }
}

std::vector<TFoundServer> TMasterAnswer::TakeServers()
{
    mSeen = QSet<quint64>();
    std::vector<TFoundServer>().swap(mEntries);
    std::vector<TFoundServer> servers = std::exchange(mServers, {});
    servers.shrink_to_fit();
    return servers;
}

bool ReadMasterLine(const QString& line, QString* host, int* port)
{
    const QString trimmed = line.trimmed();
    QString name = trimmed;
    int number = DefaultMasterPort;
    const qsizetype colon = trimmed.indexOf(u':');
    if (colon >= 0) {
        name = trimmed.left(colon);
        number = ToInt32(trimmed.mid(colon + 1));
    }
    if (name.isEmpty() || number < 1 || number > 65535)
        return false;
    *host = name;
    *port = number;
    return true;
}

QString DottedAddress(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}

bool ReadDottedAddress(QStringView text, quint32* address)
{
    // Decimal parts, as the server lines read them: "010" is ten, never
    // octal eight as the C library would read it. Read for every datagram,
    // so it allocates nothing.
    quint32 value = 0;
    quint32 number = 0;
    int points = 0;
    int digits = 0;
    for (const QChar c : text) {
        if (c == u'.') {
            if (digits == 0 || ++points > 3)
                return false;
            value = (value << 8) | number;
            number = 0;
            digits = 0;
            continue;
        }
        if (c < u'0' || c > u'9')
            return false;
        number = number * 10 + (c.unicode() - u'0');
        ++digits;
        if (number > 255)
            return false;
    }
    if (digits == 0 || points != 3)
        return false;
    if (address)
        *address = (value << 8) | number;
    return true;
}

TExcludeList::TExcludeList(const QStringList& lines)
{
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        quint32 address = 0;
        const qsizetype colon = line.indexOf(u':');
        const qsizetype slash = line.indexOf(u'/');
        if (slash >= 0 && colon < 0) {
            bool ok = false;
            const QStringView bitsText = QStringView(line).mid(slash + 1);
            const int bits = bitsText.toInt(&ok);
            // Digits only: "/+8" and "/ 8" are no ranges.
            ok = ok && !bitsText.isEmpty() && std::all_of(bitsText.begin(), bitsText.end(), [](QChar c) {
                     return c >= u'0' && c <= u'9';
                 });
            if (ok && bits >= 0 && bits <= 32 && ReadDottedAddress(QStringView(line).left(slash), &address)) {
                const quint32 mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
                mRanges.emplace_back(address & mask, mask);
            }
            continue;
        }
        if (colon < 0) {
            if (ReadDottedAddress(line, &address))
                mAddresses.insert(address);
            continue;
        }
        const int port = ToInt32(line.mid(colon + 1));
        if (ReadDottedAddress(line.left(colon), &address) && port >= 1 && port <= 65535)
            mServers.insert(AddressKey(address, quint16(port)));
    }
}

bool TExcludeList::Contains(quint32 address, quint16 port) const
{
    if (mAddresses.contains(address) || mServers.contains(AddressKey(address, port)))
        return true;
    return std::any_of(mRanges.begin(), mRanges.end(), [address](const std::pair<quint32, quint32>& range) {
        return (address & range.second) == range.first;
    });
}

TMergeResult MergeFound(TServerList& list, size_t listedCount, const std::vector<TFoundServer>& found,
                        const TExcludeList& exclude, int maxServers, qint64 now, qint64 keepSeconds)
{
    TMergeResult result;
    listedCount = std::min(listedCount, list.size());
    QSet<quint64> taken; // listed, or already placed in the new tail
    taken.reserve(qsizetype(listedCount + found.size()));
    const auto takeKey = [&taken](const QString& text, qint32 port) {
        quint32 address = 0;
        if (port >= 1 && port <= 65535 && ReadDottedAddress(text, &address))
            taken.insert(AddressKey(address, quint16(port)));
    };
    for (size_t i = 0; i < listedCount; ++i) {
        takeKey(list[i]->mHost, list[i]->mPort);
        takeKey(list[i]->mAddr, list[i]->mPort);
    }

    // The servers found before, by address and port, in their order.
    QHash<quint64, size_t> before;
    std::vector<quint64> beforeKeys;
    for (size_t i = listedCount; i < list.size(); ++i) {
        quint32 address = 0;
        ReadDottedAddress(list[i]->mHost, &address);
        const quint64 key = AddressKey(address, quint16(list[i]->mPort));
        before.insert(key, i);
        beforeKeys.push_back(key);
    }

    // Where each found server comes from this time, first naming first.
    QHash<quint64, TFoundBy> sources;
    QHash<quint64, QList<TListing>> listings; // every naming, each master once
    std::vector<quint64> newKeys;
    for (const TFoundServer& server : found) {
        const quint64 key = server.Key();
        if (taken.contains(key) || exclude.Contains(server.Address, server.Port))
            continue;
        const TListing listing{server.Source.Origin == TOrigin::Master ? server.Source.Master : QString(),
                               server.Source.Origin == TOrigin::Master ? 0 : server.Heartbeat};
        QList<TListing>& named = listings[key];
        const bool again = std::any_of(named.cbegin(), named.cend(), [&listing](const TListing& other) {
            return other.Master == listing.Master;
        });
        if (!again)
            named.append(listing);
        if (sources.contains(key))
            continue;
        sources.insert(key, server.Source);
        if (!before.contains(key))
            newKeys.push_back(key);
    }

    TServerList tail;
    const auto limit = size_t(std::max(maxServers, 0));
    // Those found before, while found again or seen lately.
    for (const quint64 key : beforeKeys) {
        std::unique_ptr<TServer>& server = list[before.value(key)];
        const quint32 address = quint32(key >> 16);
        const quint16 port = quint16(key & 0xffff);
        const auto source = sources.constFind(key);
        const bool seen = server->mTrend.LastSeen > 0 && now - server->mTrend.LastSeen <= keepSeconds;
        if (taken.contains(key) || exclude.Contains(address, port) || (source == sources.constEnd() && !seen)) {
            ++result.Removed;
            continue;
        }
        if (tail.size() >= limit) {
            ++result.Dropped;
            ++result.Removed;
            continue;
        }
        if (source != sources.constEnd()) {
            server->mFound = source.value();
            server->mListings = listings.value(key);
            server->mUnlisted = false;
        } else {
            server->mListings.clear();
            server->mUnlisted = true;
        }
        taken.insert(key);
        tail.push_back(std::move(server));
    }
    result.FirstNew = listedCount + tail.size();
    for (const quint64 key : newKeys) {
        if (tail.size() >= limit) {
            ++result.Dropped;
            continue;
        }
        auto server = std::make_unique<TServer>();
        server->mHost = DottedAddress(quint32(key >> 16));
        server->mPort = qint32(key & 0xffff);
        server->mFound = sources.value(key);
        server->mListings = listings.value(key);
        tail.push_back(std::move(server));
        ++result.Added;
    }

    result.Changed = result.Added > 0 || result.Removed > 0;
    list.resize(listedCount); // frees those that went
    for (auto& server : tail)
        list.push_back(std::move(server));
    return result;
}
