#include "poll/Protocol.h"

#include <QStringList>

#include <vector>

#include "base/Patterns.h"
#include "base/TextUtil.h"
#include "poll/PlayerEntry.h"
#include "poll/ReplyText.h"
#include "poll/Server.h"

namespace {

// Texts that many servers send alike (the info keys, and values such as
// "0", "baseq2" or a version): one copy shared by every server that sent
// it, where each would hold its own. Bounded: once full, or for a long
// text, a text is kept as it came. One per thread, so that replies read on
// several threads never share it.
class TTextPool
{
public:
    QString Shared(QString text)
    {
        if (text.isEmpty() || text.size() > MaxChars)
            return text;
        size_t slot = size_t(qHash(text)) & (Slots - 1);
        for (;;) {
            QString& held = mSlots[slot];
            if (held.isNull()) {
                if (mCount < Slots / 2) {
                    held = text;
                    ++mCount;
                }
                return text;
            }
            if (held == text)
                return held;
            slot = (slot + 1) & (Slots - 1); // half the slots stay free: a free one comes
        }
    }

private:
    static constexpr size_t Slots = 4096;
    static constexpr qsizetype MaxChars = 40;
    std::vector<QString> mSlots = std::vector<QString>(Slots);
    size_t mCount = 0;
};

TTextPool& Pool()
{
    static thread_local TTextPool pool;
    return pool;
}

QByteArray Packet(const char* word)
{
    return QByteArray(4, '\xFF') + QByteArray(word);
}

// How the fields of one reply are read. The structure of a reply (line
// feeds, backslashes, quotes, digits) is ASCII, which every reading keeps,
// so the reply is split first and only its fields are read as the game
// shows them.
struct TReplyReader
{
    bool mGame = false; // fields are Windows-1252 text to be read as the game's glyphs

    // high, when given, gets the characters in the game's second colour, or
    // is emptied when there are none.
    QString Field(QStringView text, QBitArray* high = nullptr) const
    {
        if (!mGame) {
            if (high)
                high->clear();
            return text.toString();
        }
        QString shown = GameText(text, high);
        if (high && high->count(true) == 0)
            high->clear();
        return shown;
    }
};

// The text of a datagram: the Western Windows code page; under the game's
// character set UTF-8 when everything after the four 0xFF bytes is UTF-8
// text that only UTF-8 explains.
QString ReplyText(const QByteArray& datagram, TReplyCharset charset, TReplyReader& reader)
{
    reader.mGame = false;
    if (charset != charsetGame)
        return DecodeWindows1252(datagram);
    const qsizetype head = qMin<qsizetype>(4, datagram.size());
    const QByteArrayView body = QByteArrayView(datagram).sliced(head);
    if (IsUtf8Text(body))
        return DecodeWindows1252(QByteArrayView(datagram).first(head)) + QString::fromUtf8(body);
    reader.mGame = true;
    return DecodeWindows1252(datagram);
}

void ReadInfoString(TServer& server, QStringView info, const TReplyReader& reader)
{
    const QList<QStringView> parts = info.split(u'\\');
    // Held by every server until its page is written: no room to spare.
    server.mInfo.reserve((parts.size() - 1) / 2);
    TTextPool& pool = Pool();
    // The text before the first backslash is skipped; keys sit at the odd
    // positions, each followed by its value. A key without a value is ignored.
    for (qsizetype i = 1; i + 1 < parts.size(); i += 2) {
        // Keys are matched as sent: a key written in high-bit bytes is
        // another key, whatever the game would draw for it.
        const QStringView key = parts.at(i);
        QBitArray high;
        const QString value = pool.Shared(reader.Field(parts.at(i + 1), &high));
        server.mInfo.append({pool.Shared(reader.Field(key)), value});
        if (key == u"hostname" || key == u"name") {
            server.mName = value;
            server.mNameHigh = high;
        } else if (key == u"version")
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

// Keeps the best of every player: the one kept by the name stays unless
// the new score beats it. The player's name becomes the kept one's (the
// same text, held once).
void UpdateTops(TServer& server, TPlayer& player)
{
    for (TPlayer& top : server.mTops) {
        if (top.Name != player.Name)
            continue;
        player.Name = top.Name;
        if (player.Rank() > top.Rank())
            top = player;
        return;
    }
    server.mTops.append(player);
}

void ReadPlayerLine(TServer& server, QStringView line, const TReplyReader& reader)
{
    const std::optional<TPlayerLine> sent = PlayerLine(line);
    if (!sent)
        return;

    QBitArray high;
    TPlayer player{reader.Field(sent->mName, &high), SentNumber(sent->mScore), SentNumber(sent->mPing)};
    if (!high.isEmpty())
        server.mPlayersHigh.insert(player.Name, high);
    ++server.mPlays;

    // A score too large for 32 bits ranks as 0: the player is counted and
    // listed with the score as sent, but never enters the best players, and
    // sorting by score later reads the same 0.
    if (player.Rank() > 0)
        UpdateTops(server, player);
    server.mList.append(std::move(player));
}

} // namespace

const TCommands& TCommands::Get()
{
    static const TCommands commands{Packet("ping"), Packet("ack"), Packet("status"), Packet("print")};
    return commands;
}

void ParsePrintReply(TServer& server, const QByteArray& datagram, const QDateTime& now)
{
    TReplyReader reader;
    const QString text = ReplyText(datagram, server.mCharset, reader);
    // Every line feed ends a piece; empty pieces count and a carriage return
    // stays in its piece. Piece 0 is the prefix, piece 1 the info string, the
    // last piece (after the final line feed) is never read.
    const QList<QStringView> pieces = text.isEmpty() ? QList<QStringView>() : QStringView(text).split(u'\n');

    server.mInfo.clear();
    server.mPlayersHigh.clear();
    if (pieces.size() >= 2)
        ReadInfoString(server, pieces.at(1), reader);
    if (pieces.size() >= 4) {
        // Held by every server until its page is written: no room to spare.
        server.mList.reserve(server.mList.size() + pieces.size() - 3);
        for (qsizetype i = 2; i < pieces.size() - 1; ++i)
            ReadPlayerLine(server, pieces.at(i), reader);
        // The best players grow one at a time and are held from cycle to
        // cycle: what their growth left spare is let go of.
        if (server.mTops.capacity() > server.mTops.size() + 4)
            server.mTops.squeeze();
    }

    if (server.mPlays > 0) {
        if (server.mHist.size() >= HistoryLimit)
            server.mHist.removeLast();
        server.mHist.insert(0, THistoryEntry{now.toSecsSinceEpoch(), server.mPlays});
        server.mHist.squeeze();
    }

    server.mStatus = statusOnline;
    server.mStage = stageDone;
    server.mLast = now;
}
