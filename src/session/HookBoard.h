#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <mutex>
#include <vector>

// The live status message of a webhook: one message in the chat, kept up to
// date by editing it, its body filled from a template of its own (HookBoard).

// The longest the server list of a status message may be ("{servers}"), in
// UTF-16 units: within an embed's description (4096) and, with the
// template's own words, within all embeds of a message (6000). Each server
// takes one line, its name, map and players cut so that one server cannot
// fill it.
inline constexpr int BoardListChars = 3500;
inline constexpr int BoardNameChars = 64;
inline constexpr int BoardMapChars = 32;
inline constexpr int BoardPlayersChars = 240;

// One server as the status message shows it: its values already plain
// text, made on the cycle's thread while the server is as the cycle left it.
struct TBoardServer
{
    QString Name;
    QString Map;
    QStringList Players;
    int Plays = 0;
    int Limit = 0;
    bool Online = false;
    int Position = 0; // in the server list, from 1
};

// The server as the status message shows it.
TBoardServer BoardServer(const TPageSettings& settings, const TServer& server, int position, const QDateTime& now);

// The body of the status message: the template with its placeholders
// filled, each value text (JSON string content when json):
//   {servers}  one line per server, those with players first (the most
//              first), then those that answer, then those that do not:
//              "name · map · 3/8: player, player" or "name · not answering";
//              cut after the last whole line that fits BoardListChars, with
//              "… and N more";
//   {online}, {offline}, {total}: servers answering, not answering, listed;
//   {players}: the players on them all;
//   {time}: now, as the chat shows a time (with its zone).
// timeless leaves {time} empty: two bodies that differ only in their time
// tell the same.
QString BoardText(const QString& boardTemplate, bool json, const std::vector<TBoardServer>& servers,
                  const QDateTime& now, bool timeless = false);

// What the store keeps of one webhook's status message: the key of the
// webhook (a digest of its address: the token is not kept), the message's
// id as the chat gave it, a digest of its last body without the time.
struct TBoardMessage
{
    QString Id;
    QByteArray Body;
};

// The key of a webhook's status message: its address's digest.
QByteArray BoardKey(const QUrl& hook);

// Whether a message id may go into the edit's address: the chat's ids are
// numbers; nothing that could change the path is taken.
bool BoardIdUsable(const QString& id);

// The status messages of the webhooks, shared by the notification sender
// (which learns a message's id from the chat) and the store (which reads
// them at its load and writes what changed with each cycle and at its
// close). Safe from any thread.
class TBoardMessages
{
public:
    TBoardMessage Get(const QByteArray& key) const;
    // An empty id forgets the message.
    void Keep(const QByteArray& key, const TBoardMessage& message);
    // For the store: all it holds, replacing what was here.
    void Reset(QHash<QByteArray, TBoardMessage> messages);
    // For the store: what changed since the last take; a write that failed
    // gives them back.
    QHash<QByteArray, TBoardMessage> TakeChanged();
    bool HasChanged() const;
    void GiveBack(const QList<QByteArray>& keys);

private:
    mutable std::mutex mMutex;
    QHash<QByteArray, TBoardMessage> mMessages;
    QSet<QByteArray> mChanged;
};
