#pragma once

#include "poll/Server.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QSet>
#include <QString>
#include <QStringList>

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

// A master's line, host[:port]: false for an empty host or a port out of
// 1..65535.
bool ReadMasterLine(const QString& line, QString* host, int* port);

// The Exclude lines: "address" (every port) or "address:port"; lines that are
// neither are ignored.
class TExcludeList
{
public:
    TExcludeList() = default;
    explicit TExcludeList(const QStringList& lines);
    bool Contains(quint32 address, quint16 port) const;
    bool IsEmpty() const { return mAddresses.isEmpty() && mServers.isEmpty(); }

private:
    QSet<quint32> mAddresses;
    QSet<quint64> mServers;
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
TMergeResult MergeFound(TServerList& list, size_t listedCount, const std::vector<TFoundServer>& found,
                        const TExcludeList& exclude, int maxServers, qint64 now,
                        qint64 keepSeconds = 24 * 3600);

// The address of a server as text (dotted decimal) and back: false when the
// text is not an IPv4 address; address may be null to only ask that.
QString DottedAddress(quint32 address);
bool ReadDottedAddress(QStringView text, quint32* address);
