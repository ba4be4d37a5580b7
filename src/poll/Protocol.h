#pragma once

#include <QByteArray>
#include <QDateTime>

class TServer;

// The four connectionless packets of the Quake II status query: four 0xFF
// bytes and a word, no terminating zero, no line feed.
struct TCommands
{
    QByteArray mCommandPing;   // sent to start a turn
    QByteArray mCommandAck;    // the server's answer to the ping begins with it
    QByteArray mCommandStatus; // sent once the ack has been handled, or with the ping (several at once)
    QByteArray mCommandPrint;  // the server's answer to the status request begins with it

    static const TCommands& Get();
};

// Parses a print reply (prefix included) into server: the info string, the
// player lines, the best players and the history; the server becomes online
// and its turn is done. now is the local time of the handling. The server's
// mCharset says how the text of the reply is read.
void ParsePrintReply(TServer& server, const QByteArray& datagram, const QDateTime& now);
