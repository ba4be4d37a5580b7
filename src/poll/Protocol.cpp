#include "poll/Protocol.h"

#include <QStringList>

#include "base/Patterns.h"
#include "base/TextUtil.h"
#include "poll/PlayerEntry.h"
#include "poll/Server.h"

namespace {

// At most this many history entries are kept, newest first.
constexpr qsizetype HistoryLimit = 15;

QByteArray Packet(const char* word)
{
    return QByteArray(4, '\xFF') + QByteArray(word);
}

// Replies are 8-bit text in the Western Windows code page, whatever the
// locale of this machine. It equals Latin-1 but for the bytes 0x80 to 0x9F;
// the five it leaves undefined become the control character of the same
// value, as the Windows decoder does.
QString DecodeReply(const QByteArray& datagram)
{
    static constexpr char16_t High[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
    };
    QString text(datagram.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (const char byte : datagram) {
        const auto value = static_cast<unsigned char>(byte);
        *out++ = (value >= 0x80 && value <= 0x9F) ? High[value - 0x80] : char16_t(value);
    }
    return text;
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
        const std::optional<qint32> known = EntryScore(server.mTops.at(i));
        if (known && score > *known)
            server.mTops[i] = entry;
        return;
    }
    server.mTops.append(entry);
}

void ReadPlayerLine(TServer& server, QStringView line)
{
    const std::optional<TPlayerLine> player = PlayerLine(line);
    if (!player)
        return;

    const QStringView score = player->mScore;
    const QStringView name = player->mName;
    const QStringView ping = player->mPing;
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
