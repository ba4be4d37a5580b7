#include "poll/Protocol.h"

#include <QStringDecoder>
#include <QStringList>

#include "app/Patterns.h"
#include "app/TextUtil.h"
#include "poll/Server.h"

#include <limits>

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
    // Replies are handled on one thread; the decoder keeps no state between
    // calls, so one per thread is enough.
    thread_local QStringDecoder decoder("windows-1252", QStringDecoder::Flag::Stateless);
    return decoder.decode(datagram);
}

void ReadInfoString(TServer& server, QStringView info)
{
    const QList<QStringView> parts = info.split(u'\\');
    // The text before the first backslash is skipped; keys sit at the odd
    // positions, each followed by its value. A key without a value is ignored.
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
        const QStringView key = parts.at(i);
        const QString value = parts.at(i + 1).toString();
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
        else if (key == u"website" || key == u"site" || key == u"http" || key == u"www" ||
                 key == u"webpage" || key == u"homepage")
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

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// A score as the player pattern captured it (an optional minus sign and
// ASCII digits); one that does not fit 32 bits reads as 0.
qint32 ScoreValue(QStringView score)
{
    const bool negative = score.startsWith(u'-');
    const QStringView digits = negative ? score.sliced(1) : score;
    if (digits.isEmpty())
        return 0;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (!IsDigit(c))
            return 0;
        value = value * 10 + (c.unicode() - u'0');
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return 0;
    }
    if (negative)
        value = -value;
    return value > std::numeric_limits<qint32>::max() ? 0 : qint32(value);
}

struct TEntryScore
{
    bool mMatched = false;
    qint32 mScore = 0;
};

// The score inside a player entry, as the entry-score pattern reads it. The
// entries built here end in ": score / ping ms"; that tail is read backwards
// without the pattern engine, which keeps a full server's reply cheap. With
// no line feed in the text the pattern can match only this way; any other
// text goes through the pattern itself.
TEntryScore EntryScore(const QString& entry)
{
    const QStringView text(entry);
    if (!text.contains(u'\n') && text.endsWith(u" ms")) {
        const qsizetype pingEnd = text.size() - 3;
        qsizetype pingStart = pingEnd;
        while (pingStart > 0 && IsDigit(text.at(pingStart - 1)))
            --pingStart;
        if (pingStart < pingEnd && pingStart >= 3 && text.sliced(pingStart - 3, 3) == u" / ") {
            const qsizetype scoreEnd = pingStart - 3;
            qsizetype scoreStart = scoreEnd;
            while (scoreStart > 0 && IsDigit(text.at(scoreStart - 1)))
                --scoreStart;
            if (scoreStart < scoreEnd && scoreStart > 0 && text.at(scoreStart - 1) == u'-')
                --scoreStart;
            // At least one character before ": ".
            if (scoreStart < scoreEnd && scoreStart >= 3 && text.sliced(scoreStart - 2, 2) == u": ")
                return {true, ScoreValue(text.sliced(scoreStart, scoreEnd - scoreStart))};
        }
    }
    const QRegularExpressionMatch match = TPatterns::Get().mRegScor.match(entry);
    if (!match.hasMatch())
        return {};
    return {true, ScoreValue(match.capturedView(1))};
}

// Keeps the best entry of every player: the first entry that starts with the
// name stays unless the new score beats the score written in it.
void UpdateTops(TServer& server, QStringView name, qint32 score, const QString& entry)
{
    const qsizetype length = name.size();
    for (qsizetype i = 0; i < server.mTops.size(); ++i) {
        const QString& top = server.mTops.at(i);
        // Begins with the name and ": ". Names often share a clan tag in
        // front, so the last character of the name is compared first.
        if (top.size() < length + 2 || top.at(length) != u':' || top.at(length + 1) != u' ' ||
            top.at(length - 1) != name.back() || QStringView(top).first(length) != name)
            continue;
        const TEntryScore known = EntryScore(server.mTops.at(i));
        if (known.mMatched && score > known.mScore)
            server.mTops[i] = entry;
        return;
    }
    server.mTops.append(entry);
}

void ReadPlayerLine(TServer& server, QStringView line)
{
    const QRegularExpressionMatch match = TPatterns::Get().mRegPlay.match(line);
    if (!match.hasMatch())
        return;

    const QStringView score = match.capturedView(1);
    const QStringView name = match.capturedView(3);
    const QStringView ping = match.capturedView(2);
    QString entry;
    entry.reserve(name.size() + score.size() + ping.size() + 8);
    entry.append(name).append(u": ").append(score).append(u" / ").append(ping).append(u" ms");
    ++server.mPlays;
    server.mList.append(entry);

    // A score too large for 32 bits reads as 0: the player is counted and
    // listed with the score as sent, but never enters the best players, and
    // sorting by score later reads the same 0 instead of failing.
    const qint32 value = ScoreValue(score);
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
    const QList<QStringView> pieces = text.isEmpty() ? QList<QStringView>() : QStringView(text).split(u'\n');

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
