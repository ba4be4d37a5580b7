#pragma once

#include "poll/Server.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

// Servers found beyond the listed ones: the server lists of master servers
// and the servers that announce themselves with heartbeats. What both sides
// of the master protocol share lives here: the list's wire form, the
// addresses no game server can have, the exclusions and the merge into the
// poll cycle's server list.

// The port a master listens on when a line names none.
constexpr int DefaultMasterPort = 27900;

// The key of an IPv4 address (host order) and a port.
inline quint64 AddressKey(quint32 address, quint16 port)
{
    return (quint64(address) << 16) | port;
}

// One server a master or a heartbeat named.
struct TFoundServer
{
    quint32 Address = 0; // IPv4, host order
    quint16 Port = 0;
    TFoundBy Source; // a master or a heartbeat
    qint64 Heartbeat = 0; // for a heartbeat: when the last one came, seconds since the epoch

    quint64 Key() const { return AddressKey(Address, Port); }
};

// A server that registered with heartbeats, as the store keeps it.
struct TRegisteredServer
{
    quint32 Address = 0;
    quint16 Port = 0;
    qint64 Heartbeat = 0; // its last heartbeat, seconds since the epoch
};

// The first bytes of every datagram of a master's answer to "query".
QByteArray ServerListHeader();

// Reads one datagram of a master's answer: the header, then 6-byte entries
// (address, then port, both in network order); a remainder shorter than an
// entry is ignored. False, and nothing appended, when it is not a server list.
bool ReadServerList(const QByteArray& datagram, std::vector<TFoundServer>& entries);

// The datagrams that carry entries, each at most maxBytes long; one datagram
// with the header alone when there are none.
QByteArrayList WriteServerLists(const std::vector<TFoundServer>& entries, int maxBytes = 1400);

// Whether a game server can be at this address and port: not port 0, not
// 0.0.0.0/8, not the broadcast address, not multicast, and not loopback
// unless loopbackAllowed (a master that is on loopback itself).
bool IsServerAddress(quint32 address, quint16 port, bool loopbackAllowed);

// The machine's own IPv4 networks: its addresses and the directed
// broadcast address of each network it is on.
struct TLocalNetworks
{
    QSet<quint32> Addresses;
    QSet<quint32> Broadcasts;

    // As the system has them now.
    static TLocalNetworks OfThisMachine();
};

// Whether an address is in a private range: 10/8, 172.16/12, 192.168/16
// or the carrier-grade 100.64/10.
bool IsPrivateAddress(quint32 address);

// Why a server a master named gets nothing sent to it.
enum class TFoundDrop : quint8
{
    None,        // usable
    Port,        // 0 to 1023, and 1900, 5353, 11211: the ports of other services
    ThisNetwork, // 0/8
    Loopback,    // 127/8 from a master that is not on loopback
    LinkLocal,   // 169.254/16 (cloud metadata services live there)
    Multicast,   // 224/4
    Reserved,    // 240/4 but the limited broadcast
    Broadcast,   // 255.255.255.255, or the directed broadcast of one of the machine's networks
    Own,         // one of the machine's own addresses at one of the program's own ports
    Private,     // a private range from a master outside the private ranges
};

// The check of the servers one master names, before anything is sent to
// them: no address that no game server should have. A master on loopback
// may name loopback and private addresses, one in a private range private
// ones; the machine's own addresses are refused only at the program's own
// ports (the poll port, the master port).
class TFoundCheck
{
public:
    TFoundCheck() = default;
    TFoundCheck(quint32 master, TLocalNetworks local, QList<quint16> ownPorts);
    TFoundDrop Check(quint32 address, quint16 port) const;

private:
    bool mLoopbackAllowed = false;
    bool mPrivateAllowed = false;
    TLocalNetworks mLocal;
    QList<quint16> mOwnPorts;
};

// One master's answer in one round, datagram by datagram: the servers it
// names that pass the check, each once, in their order, and no more than
// maxServers of them; once it names one more (Full) or has sent more than
// ReadLimit bytes (Flood), the rest of the answer is not to be read. A
// datagram that is no server list makes the whole answer Bad: nothing of
// it is used.
class TMasterAnswer
{
public:
    TMasterAnswer() = default;
    TMasterAnswer(TFoundCheck check, int maxServers);

    // The bytes of one answer read at most: 64 KiB, and 24 for every server
    // maxServers allows (four entries each).
    static qint64 ReadLimit(int maxServers) { return 65536 + qint64(24) * std::max(maxServers, 1); }

    void Take(const QByteArray& datagram);
    bool Bad() const { return mBad; }
    bool Full() const { return mFull; }
    bool Flood() const { return mFlood; }
    // Whether the rest of the answer is not to be read.
    bool Ended() const { return mFull || mFlood; }
    qint64 Bytes() const { return mBytes; }
    int Dropped() const { return mDropped; } // entries the check refused, each address and port once
    const std::vector<TFoundServer>& Servers() const { return mServers; }
    // The servers kept, handed over; what the answer held besides is freed.
    std::vector<TFoundServer> TakeServers();

private:
    TFoundCheck mCheck;
    size_t mMaxServers = 1;
    bool mBad = false;
    bool mFull = false;
    bool mFlood = false;
    qint64 mBytes = 0;
    int mDropped = 0;
    QSet<quint64> mSeen; // every entry named, kept or not
    std::vector<TFoundServer> mServers;
    std::vector<TFoundServer> mEntries; // one datagram's
};

// A master's line, host[:port]: false for an empty host or a port out of
// 1..65535.
bool ReadMasterLine(const QString& line, QString* host, int* port);

// The Exclude lines: "address" (every port), "address:port" or a range
// "address/bits" (every port of every address in it, 0 to 32 leading bits;
// the address's other bits are ignored); lines that are none of these are
// ignored.
class TExcludeList
{
public:
    TExcludeList() = default;
    explicit TExcludeList(const QStringList& lines);
    bool Contains(quint32 address, quint16 port) const;
    bool IsEmpty() const { return mAddresses.isEmpty() && mServers.isEmpty() && mRanges.empty(); }

private:
    QSet<quint32> mAddresses;
    QSet<quint64> mServers;
    std::vector<std::pair<quint32, quint32>> mRanges; // network, mask
};

// What a merge did.
struct TMergeResult
{
    size_t FirstNew = 0; // the position of the first server new to the list
    int Added = 0;
    int Removed = 0;
    int Dropped = 0; // over the limit
    bool Changed = false;
};

// Rebuilds the found part of the list, the servers after the first
// listedCount (which stay as they are): a found server is polled once,
// never when a listed server has its address and port (written as an IPv4
// text or found by an earlier lookup) and never when excluded. Servers found
// before stay in their order, while found again or answered within
// keepSeconds before now; the new ones follow in the order found. At most
// maxServers are kept; the rest are dropped. Servers that go are freed.
// Each found server kept gets every master that named it and its
// heartbeat (mListings); one kept only for answering lately is unlisted.
TMergeResult MergeFound(TServerList& list, size_t listedCount, const std::vector<TFoundServer>& found,
                        const TExcludeList& exclude, int maxServers, qint64 now,
                        qint64 keepSeconds = 24 * 3600);

// The address of a server as text (dotted decimal) and back: false when the
// text is not an IPv4 address; address may be null to only ask that.
QString DottedAddress(quint32 address);
bool ReadDottedAddress(QStringView text, quint32* address);
