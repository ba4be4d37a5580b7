#include "pages/JsonFeed.h"

#include "base/TextUtil.h"
#include "pages/Country.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/PlayerEntry.h"

namespace {

// A JSON writer that indents by two blanks and puts the commas where they
// belong.
class TJsonWriter
{
public:
    QString Text() const { return mText + u'\n'; }

    void BeginObject(QStringView key = {}) { Open(key, u'{'); }
    void EndObject() { Close(u'}'); }
    void BeginArray(QStringView key = {}) { Open(key, u'['); }
    void EndArray() { Close(u']'); }

    void String(QStringView key, QStringView value) { Raw(key, JsonString(value)); }
    void Number(QStringView key, qint64 value) { Raw(key, QString::number(value)); }
    void Bool(QStringView key, bool value)
    {
        Raw(key, value ? QStringLiteral("true") : QStringLiteral("false"));
    }
    void Null(QStringView key) { Raw(key, QStringLiteral("null")); }
    // A number written as its digits: an optional minus sign and digits,
    // leading zeros dropped so the text is a JSON number of any size.
    void Digits(QStringView key, QStringView digits)
    {
        const bool negative = digits.startsWith(u'-');
        QStringView rest = negative ? digits.sliced(1) : digits;
        while (rest.size() > 1 && rest.front() == u'0')
            rest = rest.sliced(1);
        Raw(key, (negative ? QStringLiteral("-") : QString()) + rest.toString());
    }

private:
    void Item(QStringView key)
    {
        if (!mFirst.isEmpty()) {
            if (!mFirst.back())
                mText += u',';
            mFirst.back() = false;
            mText += u'\n' + QString(mFirst.size() * 2, u' ');
        }
        if (!key.isNull())
            mText += JsonString(key) + QStringLiteral(": ");
    }
    void Raw(QStringView key, const QString& value)
    {
        Item(key);
        mText += value;
    }
    void Open(QStringView key, QChar bracket)
    {
        Item(key);
        mText += bracket;
        mFirst.append(true);
    }
    void Close(QChar bracket)
    {
        const bool empty = mFirst.takeLast();
        if (!empty)
            mText += u'\n' + QString(mFirst.size() * 2, u' ');
        mText += bracket;
    }

    QString mText;
    QList<bool> mFirst; // per open level: nothing written in it yet
};

const QString StatusText[] = {QStringLiteral("offline"), QStringLiteral("online"), QStringLiteral("offline"),
                              QStringLiteral("badhost")};

void WriteEntries(TJsonWriter& json, QStringView key, const QStringList& entries)
{
    json.BeginArray(key);
    for (const QString& entry : entries) {
        json.BeginObject();
        if (const std::optional<TPlayerEntry> player = ReadPlayerEntry(entry)) {
            json.String(u"name", player->mName);
            json.Digits(u"score", player->mScore);
            json.Digits(u"ping", player->mPing);
        } else {
            // Not an entry this program writes; kept whole rather than lost.
            json.String(u"name", entry);
            json.Null(u"score");
            json.Null(u"ping");
        }
        json.EndObject();
    }
    json.EndArray();
}

void WriteHistory(TJsonWriter& json, const QStringList& history)
{
    json.BeginArray(u"history");
    for (const QString& entry : history) {
        // "stamp: count"; the stamp itself holds ":" too, so the count is
        // after the last one.
        const qsizetype colon = entry.lastIndexOf(QStringLiteral(": "));
        json.BeginObject();
        json.String(u"time", colon < 0 ? entry : entry.left(colon));
        bool ok = false;
        const int count = colon < 0 ? 0 : entry.mid(colon + 2).toInt(&ok);
        if (ok)
            json.Number(u"players", count);
        else
            json.Null(u"players");
        json.EndObject();
    }
    json.EndArray();
}

void WriteServer(TJsonWriter& json, const TPageSettings& settings, const TServer& server, int position)
{
    json.BeginObject();
    json.Number(u"id", position);
    json.String(u"host", server.mHost);
    json.Number(u"port", server.mPort);
    json.String(u"connect", server.mHost + u':' + QString::number(server.mPort));
    json.String(u"address", server.mAddr);
    json.String(u"status", StatusText[server.mStatus <= statusBadHost ? server.mStatus : 0]);
    json.String(u"name", server.mName);
    json.String(u"map", server.mMap);
    json.String(u"game", server.mGame);
    json.String(u"version", server.mVers);
    json.String(u"shortVersion", server.mVers.isEmpty() ? QString() : ShortVersion(server.mVers));
    json.Number(u"players", server.mPlays);
    json.Number(u"limit", server.mLimit);
    json.Number(u"ping", server.mPing);
    json.Number(u"pong", server.mPong);
    json.BeginObject(u"country");
    const bool known = ValidCountryCode(server.mCode);
    json.String(u"code", known ? server.mCode : QString());
    json.String(u"name", known ? CountryName(server.mCode) : CountryName(QString()));
    json.EndObject();
    json.String(u"admin", server.mAdmin);
    json.String(u"email", server.mMail);
    json.String(u"website", server.mSite);
    json.String(u"uptime", server.mRun);
    json.String(u"found", FoundText(server));
    json.Number(u"timeLimit", server.mTime);
    json.Bool(u"cheats", server.mCheat);
    json.Number(u"flags", server.mFlag);
    json.BeginArray(u"flagNames");
    const QString flags = FlagNames(server.mFlag);
    if (!flags.isEmpty()) {
        for (const QString& flag : flags.split(QStringLiteral("\r\n")))
            json.String({}, flag);
    }
    json.EndArray();
    if (server.mLast.isValid())
        json.String(u"lastPolled", FormatIso(server.mLast));
    else
        json.Null(u"lastPolled");
    const QString page = PageFileName(settings, server, position);
    json.String(u"page", PageNamePart(page));

    // Sorted and cut as the pages show them.
    QStringList list = server.mList;
    SortTops(list);
    WriteEntries(json, u"playerList", list);
    WriteEntries(json, u"bestPlayers", ShownTops(server.mTops));
    WriteHistory(json, server.mHist);

    json.BeginArray(u"info");
    for (const auto& [key, value] : server.mInfo) {
        json.BeginObject();
        json.String(u"key", key);
        json.String(u"value", value);
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
}

} // namespace

QString JsonString(QStringView text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            out += text.at(i);
            out += text.at(++i);
            continue;
        }
        if (QChar::isSurrogate(c))
            c = 0xFFFD;
        switch (c) {
        case u'"':
            out += QStringLiteral("\\\"");
            continue;
        case u'\\':
            out += QStringLiteral("\\\\");
            continue;
        case u'\n':
            out += QStringLiteral("\\n");
            continue;
        case u'\r':
            out += QStringLiteral("\\r");
            continue;
        case u'\t':
            out += QStringLiteral("\\t");
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F || c == u'<' || c == u'>' || c == u'&' || c == 0x2028 || c == 0x2029) {
            out += QStringLiteral("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out += QChar(Hex[(c >> shift) & 15]);
            continue;
        }
        out += QChar(c);
    }
    out += u'"';
    return out;
}

QString JsonFeed(const TPageSettings& settings, const TServerList& servers, const QDateTime& made)
{
    const TServerCounts totals = CountServers(servers);
    TJsonWriter json;
    json.BeginObject();
    json.String(u"generated", FormatIso(made));
    json.BeginObject(u"totals");
    json.Number(u"servers", totals.Servers);
    json.Number(u"online", totals.Online);
    json.Number(u"offline", totals.Offline);
    json.Number(u"badHost", totals.BadHost);
    json.Number(u"players", totals.Players);
    json.EndObject();
    json.BeginArray(u"servers");
    int position = 0;
    for (const auto& server : servers)
        WriteServer(json, settings, *server, ++position);
    json.EndArray();
    json.EndObject();
    return json.Text();
}
