#pragma once

#include "poll/Server.h"

#include <QByteArray>
#include <QString>

// The servers that answered in the cycle, for the server browsers of game
// clients (Q2PRO's reads either form over HTTP): each address and port
// once, in list order, as this cycle's poll found them (JoinAddress), never
// a host name. Plain: one "a.b.c.d:port" a line, each ending in LF. Binary:
// 6 bytes a server, the 4 bytes of the address and the 2 of the port, both
// in network byte order, nothing between them.
struct TClientLists
{
    QByteArray Plain, Binary;
};
TClientLists ClientLists(const TServerList& servers);

// The name of the binary list beside the plain one: its last suffix made
// ".bin" ("servers.txt" gives "servers.bin", "servers" "servers.bin"); a
// name that ends in ".bin" already gets a second one.
QString BinaryListName(const QString& plainName);
