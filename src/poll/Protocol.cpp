#include "poll/Protocol.h"

#include <QStringDecoder>
#include <QStringList>

#include "app/Patterns.h"
#include "app/TextUtil.h"
#include "poll/Server.h"

namespace {

// At most this many history entries are kept, newest first.
constexpr qsizetype HistoryLimit = 15;

QByteArray Packet(const char* word)
{
    return QByteArray(4, '\xFF') + QByteArray(word);
}

// Replies are 8-bit text in the Western Windows code page, whatever the
// locale of this machine; undefined bytes become the control character of
// the same value, as the Windows decoder does.
QString DecodeReply(const QByteArray& datagram)
{
    QStringDecoder decoder("windows-1252", QStringDecoder::Flag::Stateless);
    return decoder.decode(datagram);
}

void ReadInfoString(TServer& server, const QString& info)
{
    const QStringList parts = info.split(u'\\');
    // Part 0 is the text before the first backslash; keys sit at the odd
    // positions, each followed by its value. A key without a value is ignored.
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
        const QString& key = parts.at(i);
        const QString& value = parts.at(i + 1);
        if (key == u"hostname" || key == u"name")
            server.mName = value;
        else if (key == u"version")
            server.mVers = value;
        else if (key == u"mapname" || key == u"map")
            server.mMap = value;
        else if (key == u"admin")
            server.mAdmin = value;
        else if (key == u"email" || key == u"mail")
            server.mMail = value;
        else if (key == u"website" || key == u"site" || key == u"http" || key == u"www" || key == u"webpage"
                 || key == u"homepage")
            server.mSite = value;
        else if (key == u"gamename")
            server.mGame = value;
        else if (key == u"uptime")
            server.mRun = value;
        else if (key == u"maxclients")
            server.mLimit = ToInt32(value);
        else if (key == u"timelimit")
            server.mTime = ToInt32(value);
        else if (key == u"dmflags")
            server.mFlag = ToInt32(value);
        else if (key == u"cheats")
            server.mCheat = ToInt32(value) == 1;
    }
}

// Keeps the best entry of every player: the first entry that starts with the
// name stays unless the new score beats the score written in it.
void UpdateTops(TServer& server, const QString& name, qint32 score, const QString& entry)
{
    const QString prefix = name + QStringLiteral(": ");
    for (qsizetype i = 0; i < server.mTops.size(); ++i) {
        const QString& known = server.mTops.at(i);
        if (!known.startsWith(prefix))
            continue;
        const QRegularExpressionMatch match = TPatterns::Get().mRegScor.match(known);
        if (match.hasMatch() && score > ToInt32(match.captured(1)))
            server.mTops[i] = entry;
        return;
    }
    server.mTops.append(entry);
}

void ReadPlayerLine(TServer& server, const QString& line)
{
    const QRegularExpressionMatch match = TPatterns::Get().mRegPlay.match(line);
    if (!match.hasMatch())
        return;

    const QString score = match.captured(1);
    const QString name = match.captured(3);
    const QString entry = name + QStringLiteral(": ") + score + QStringLiteral(" / ") + match.captured(2)
                          + QStringLiteral(" ms");
    ++server.mPlays;
    server.mList.append(entry);

    // A score too large for 32 bits reads as 0: the player is counted and
    // listed with the score as sent, but never enters the best players, and
    // sorting by score later reads the same 0 instead of failing.
    const qint32 value = ToInt32(score);
    if (value > 0)
        UpdateTops(server, name, value, entry);
}

} // namespace

const TCommands& TCommands::Get()
{
    static const TCommands commands{Packet("ping"), Packet("ack"), Packet("status"), Packet("print")};
    return commands;
}

void ParsePrintReply(TServer& server, const QByteArray& datagram, const QDateTime& now)
{
    const QString text = DecodeReply(datagram);
    // Every line feed ends a piece; empty pieces count and a carriage return
    // stays in its piece. Piece 0 is the prefix, piece 1 the info string, the
    // last piece (after the final line feed) is never read.
    const QStringList pieces = text.isEmpty() ? QStringList() : text.split(u'\n');

    if (pieces.size() >= 2)
        ReadInfoString(server, pieces.at(1));
    if (pieces.size() >= 4) {
        for (qsizetype i = 2; i < pieces.size() - 1; ++i)
            ReadPlayerLine(server, pieces.at(i));
    }

    if (server.mPlays > 0) {
        if (server.mHist.size() >= HistoryLimit)
            server.mHist.removeLast();
        server.mHist.insert(0, FormatStamp(now) + QStringLiteral(": ") + QString::number(server.mPlays));
    }

    server.mStatus = statusOnline;
    server.mStage = stageDone;
    server.mLast = now;
}
