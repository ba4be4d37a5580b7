#include "pages/JsonFeed.h"

#include "base/AtomicFile.h"
#include "base/TextUtil.h"
#include "pages/Charts.h"
#include "pages/Country.h"
#include "pages/ServerInfo.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/PlayerEntry.h"

#include <charconv>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace {

// Appends text as a JSON string literal in UTF-8: the same bytes as
// JsonString(CarriedServerText(text)).toUtf8(), without the texts in
// between. No string of the feed holds a control other than tab and line
// feed, nor a bidirectional override that would turn the text around it.
void AppendJsonString(QByteArray& out, QStringView text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    out += '"';
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text[i].unicode();
        if ((c < 0x20 && c != u'\t' && c != u'\n') || c == 0x7F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            continue;
        if (c < 0x80) {
            switch (c) {
            case u'"':
                out += "\\\"";
                continue;
            case u'\\':
                out += "\\\\";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            default:
                break;
            }
            if (c == u'<' || c == u'>' || c == u'&') {
                const char escape[] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 15]};
                out.append(escape, sizeof escape);
            } else {
                out += char(c);
            }
            continue;
        }
        if (c == 0x2028 || c == 0x2029) {
            out += c == 0x2028 ? "\\u2028" : "\\u2029";
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
        else if (QChar::isSurrogate(c))
            c = 0xFFFD;
        if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
        }
        out += char(0x80 | (c & 0x3F));
    }
    out += '"';
}

// A compact JSON writer into UTF-8 bytes that puts the commas where they
// belong.
class TJsonWriter
{
public:
    QByteArray& Bytes() { return mText; }
    // Hands what is made so far to sink once it is large, and starts again
    // empty: a large document is never whole in memory.
    void Drain(const std::function<void(QByteArrayView)>& sink)
    {
        if (sink && mText.size() >= DrainBytes) {
            sink(mText);
            mText.resize(0);
        }
    }
    static constexpr qsizetype DrainBytes = 256 * 1024;

    void BeginObject(QStringView key = {}) { Open(key, '{'); }
    void EndObject() { Close('}'); }
    void BeginArray(QStringView key = {}) { Open(key, '['); }
    void EndArray() { Close(']'); }

    void String(QStringView key, QStringView value)
    {
        Item(key);
        AppendJsonString(mText, value);
    }
    void Number(QStringView key, qint64 value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Raw(key, QByteArrayView(digits, end - digits));
    }
    // One decimal at most, as graphs need.
    void Decimal(QStringView key, double value)
    {
        const double rounded = qRound64(value * 10) / 10.0;
        if (rounded == qRound64(rounded))
            Number(key, qRound64(rounded));
        else
            Raw(key, QByteArray::number(rounded, 'f', 1));
    }
    void Bool(QStringView key, bool value) { Raw(key, value ? "true" : "false"); }
    void Null(QStringView key) { Raw(key, "null"); }
    template <typename T> void Maybe(QStringView key, const std::optional<T>& value)
    {
        if (!value)
            Null(key);
        else if constexpr (std::is_same_v<T, bool>)
            Bool(key, *value);
        else
            Number(key, *value);
    }
    void Time(QStringView key, qint64 time, TIsoTimes& times)
    {
        if (time == 0)
            Null(key);
        else
            String(key, times.Format(time));
    }

private:
    void Item(QStringView key)
    {
        if (!mFirst.isEmpty()) {
            if (!mFirst.back())
                mText += ',';
            mFirst.back() = false;
        }
        if (!key.isNull()) {
            AppendJsonString(mText, key);
            mText += ':';
        }
    }
    void Raw(QStringView key, QByteArrayView value)
    {
        Item(key);
        mText += value;
    }
    void Open(QStringView key, char bracket)
    {
        Item(key);
        mText += bracket;
        mFirst.append(true);
    }
    void Close(char bracket)
    {
        mFirst.removeLast();
        mText += bracket;
    }

    QByteArray mText;
    QList<bool> mFirst; // per open level: nothing written in it yet
};

const QString StatusText[] = {QStringLiteral("offline"), QStringLiteral("online"), QStringLiteral("offline"),
                              QStringLiteral("badhost")};

// [name, score, ping].
void WriteEntries(TJsonWriter& json, QStringView key, const QList<TPlayer>& players)
{
    json.BeginArray(key);
    for (const TPlayer& player : players) {
        json.BeginArray();
        json.String({}, player.Name);
        json.Number({}, player.Score);
        json.Number({}, player.Ping);
        json.EndArray();
    }
    json.EndArray();
}

// [time, players], newest first.
void WriteHistory(TJsonWriter& json, const QList<THistoryEntry>& history, TIsoTimes& times)
{
    json.BeginArray(u"history");
    for (const THistoryEntry& entry : history) {
        json.BeginArray();
        json.String({}, times.Format(entry.Time));
        json.Number({}, entry.Players);
        json.EndArray();
    }
    json.EndArray();
}

// Whether an info key and value are already in the feed as a named field:
// the key that field is read from, with the very value it shows.
bool NamedInfo(const TServer& server, const QString& key, const QString& value)
{
    const auto number = [&value](qint32 field) { return value == QString::number(field); };
    if (key == u"hostname" || key == u"name")
        return value == server.mName;
    if (key == u"version")
        return value == server.mVers;
    if (key == u"mapname" || key == u"map")
        return value == server.mMap;
    if (key == u"admin")
        return value == server.mAdmin;
    if (key == u"email" || key == u"mail")
        return value == server.mMail;
    if (key == u"website" || key == u"site" || key == u"http" || key == u"www" || key == u"webpage" ||
        key == u"homepage")
        return value == server.mSite;
    if (key == u"gamename")
        return value == server.mGame;
    if (key == u"uptime")
        return value == server.mRun;
    if (key == u"maxclients")
        return number(server.mLimit);
    if (key == u"timelimit")
        return number(server.mTime);
    if (key == u"dmflags")
        return number(server.mFlag);
    if (key == u"cheats")
        return value == (server.mCheat ? u"1" : u"0");
    if (key == u"needpass")
        return value == u"0" || value == u"1";
    return false;
}

void WriteServer(TJsonWriter& json, const TPageSettings& settings, const TServer& server, int position,
                 const QString& seriesFolder, TIsoTimes& times, qint64 now)
{
    const bool online = server.mStatus == statusOnline;
    const auto sent = [&server, online](QStringView key, qint32 value) {
        return online && InfoValue(server, key) ? std::optional<qint64>(value) : std::nullopt;
    };
    json.BeginObject();
    json.String(u"id", server.mHost + u':' + QString::number(server.mPort));
    json.String(u"status", StatusText[server.mStatus <= statusBadHost ? server.mStatus : 0]);
    json.String(u"address", server.mAddr);
    json.String(u"name", server.mName);
    json.String(u"map", server.mMap);
    json.String(u"game", server.mGame);
    json.String(u"version", server.mVers);
    json.Maybe(u"players", online ? std::optional<qint64>(server.mPlays) : std::nullopt);
    json.Maybe(u"limit", sent(u"maxclients", server.mLimit));
    json.Maybe(u"full", ServerFull(server));
    json.Maybe(u"needpass", NeedsPassword(server));
    json.Maybe(u"ping", online ? std::optional<qint64>(server.mPing) : std::nullopt);
    json.Maybe(u"pong", online ? std::optional<qint64>(server.mPong) : std::nullopt);
    const bool known = ValidCountryCode(server.mCode);
    json.String(u"country", known ? server.mCode : QString());
    json.String(u"countryName", known ? CountryName(server.mCode) : CountryName(QString()));
    json.String(u"admin", server.mAdmin);
    json.String(u"email", server.mMail);
    json.String(u"website", server.mSite);
    json.String(u"uptime", server.mRun);
    // How much of each span it answered, where the program was there to ask.
    json.BeginObject(u"observedUptime");
    for (const auto& [key, span] :
         {std::pair{u"day", TUptimeSpan::Day}, std::pair{u"week", TUptimeSpan::Week},
          std::pair{u"month", TUptimeSpan::Month}}) {
        const TUptime uptime = UptimeOver(server.mTrend, now, span);
        json.BeginObject(key);
        json.Number(u"answered", uptime.Answered);
        json.Number(u"polls", uptime.Polls);
        json.Number(u"observed", uptime.Observed);
        json.Number(u"of", uptime.Units);
        json.EndObject();
    }
    json.EndObject();
    json.String(u"found", FoundText(server));
    json.Maybe(u"timeLimit", sent(u"timelimit", server.mTime));
    json.Maybe(u"cheats", online && InfoValue(server, u"cheats") ? std::optional<bool>(server.mCheat)
                                                                 : std::nullopt);
    json.Maybe(u"flags", sent(u"dmflags", server.mFlag));
    json.Time(u"lastPolled", server.mLast.isValid() ? server.mLast.toSecsSinceEpoch() : 0, times);
    json.Time(u"lastSeen", server.mTrend.LastSeen, times);
    json.Time(u"onlineSince", server.mTrend.OnlineSince, times);
    json.Time(u"firstSeen", server.mTrend.FirstSeen, times);
    json.String(u"page", PageNamePart(PageFileName(settings, server, position)));
    if (!seriesFolder.isEmpty())
        json.String(u"series", seriesFolder + u'/' + SeriesFileName(server));
    else
        json.Null(u"series");

    // Sorted and cut as the pages show them.
    QList<TPlayer> list = server.mList;
    SortTops(list);
    WriteEntries(json, u"playerList", list);
    WriteEntries(json, u"bestPlayers", ShownTops(server.mTops));
    WriteHistory(json, server.mHist, times);

    json.BeginArray(u"info");
    for (const auto& [key, value] : server.mInfo) {
        if (NamedInfo(server, key, value))
            continue;
        json.BeginArray();
        json.String({}, key);
        json.String({}, value);
        json.EndArray();
    }
    json.EndArray();
    json.EndObject();
}

// Mean and peak of the buckets of a span, from its first step on; null
// where no poll was answered.
void WriteBuckets(TJsonWriter& json, QStringView key, const TTrendQueue<TTrendBucket>& buckets, qint64 first,
                  qint64 step, int count, TIsoTimes& times)
{
    std::vector<const TTrendBucket*> cells(size_t(count), nullptr);
    for (const TTrendBucket& bucket : buckets) {
        const qint64 index = (bucket.Start - first) / step;
        if (bucket.Start >= first && index < count && bucket.Online > 0)
            cells[size_t(index)] = &bucket;
    }
    json.BeginObject(key);
    json.String(u"start", times.Format(first));
    json.Number(u"step", step);
    json.BeginArray(u"mean");
    for (const TTrendBucket* bucket : cells) {
        if (bucket)
            json.Decimal({}, double(bucket->Sum) / bucket->Online);
        else
            json.Null({});
    }
    json.EndArray();
    json.BeginArray(u"peak");
    for (const TTrendBucket* bucket : cells) {
        if (bucket)
            json.Number({}, bucket->Max);
        else
            json.Null({});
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

namespace {

// The feed, handed to sink piece by piece; sink null: left whole in the
// writer.
void MakeFeed(TJsonWriter& json, const TPageSettings& settings, const TServerList& servers, const QDateTime& made,
              const QString& seriesFolder, const std::function<void(QByteArrayView)>& sink)
{
    const TServerCounts totals = CountServers(servers);
    TIsoTimes times;
    json.Bytes().reserve(sink ? TJsonWriter::DrainBytes + 64 * 1024 : qsizetype(servers.size()) * 2048 + 256);
    json.BeginObject();
    json.Number(u"version", JsonFeedVersion);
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
    for (const auto& server : servers) {
        WriteServer(json, settings, *server, ++position, seriesFolder, times, made.toSecsSinceEpoch());
        json.Drain(sink);
    }
    json.EndArray();
    json.EndObject();
    json.Bytes() += '\n';
    if (sink)
        sink(json.Bytes());
}

} // namespace

QByteArray JsonFeedBytes(const TPageSettings& settings, const TServerList& servers, const QDateTime& made,
                         const QString& seriesFolder)
{
    TJsonWriter json;
    MakeFeed(json, settings, servers, made, seriesFolder, {});
    return std::move(json.Bytes());
}

QString WriteJsonFeed(const QString& fileName, const TPageSettings& settings, const TServerList& servers,
                      const QDateTime& made, const QString& seriesFolder, bool* unchanged)
{
    TAtomicFileWriter file(fileName);
    TJsonWriter json;
    MakeFeed(json, settings, servers, made, seriesFolder, [&file](QByteArrayView bytes) { file.Write(bytes); });
    return file.Finish(nullptr, unchanged);
}

QString JsonFeed(const TPageSettings& settings, const TServerList& servers, const QDateTime& made,
                 const QString& seriesFolder)
{
    return QString::fromUtf8(JsonFeedBytes(settings, servers, made, seriesFolder));
}

QString SeriesFolder(const QString& fileName)
{
    QString name = PageNamePart(fileName);
    if (name.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive))
        name.chop(5);
    return name + QStringLiteral("-series");
}

QString SeriesFileName(const TServer& server)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    const QByteArray host = server.mHost.toUtf8();
    QString name;
    name.reserve(host.size() + 12);
    for (const char byte : host) {
        const auto c = uchar(byte);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            name += QLatin1Char(char(c));
        } else {
            name += u'~';
            name += QLatin1Char(Hex[c >> 4]);
            name += QLatin1Char(Hex[c & 15]);
        }
    }
    return name + u'_' + QString::number(server.mPort) + QStringLiteral(".json");
}

QByteArray JsonSeries(const TServer& server, qint64 now, TIsoTimes& times)
{
    const TServerTrend& trend = server.mTrend;
    TJsonWriter json;
    json.BeginObject();
    json.Number(u"version", JsonFeedVersion);
    json.String(u"id", server.mHost + u':' + QString::number(server.mPort));
    json.String(u"generated", times.Format(now));

    // The 24 hours in 5-minute steps, the last step ending now.
    constexpr qint64 Step = 300;
    constexpr int Steps = int(TServerTrend::RecentSeconds / Step);
    const qint64 first = now - Steps * Step;
    std::vector<std::optional<qint32>> day;
    day.resize(size_t(Steps));
    for (const TTrendSample& sample : trend.Recent) {
        if (!sample.Online() || sample.Time <= first || sample.Time > now)
            continue;
        day[size_t(std::min<qint64>((sample.Time - first - 1) / Step, Steps - 1))] = sample.Players;
    }
    json.BeginObject(u"day");
    json.String(u"start", times.Format(first));
    json.Number(u"step", Step);
    json.BeginArray(u"players");
    for (const std::optional<qint32>& players : day)
        json.Maybe({}, players ? std::optional<qint64>(*players) : std::nullopt);
    json.EndArray();
    json.EndObject();

    const qint64 hour = HourStart(now);
    WriteBuckets(json, u"week", trend.Hours, hour - (7 * 24 - 1) * TServerTrend::HourSeconds,
                 TServerTrend::HourSeconds, 7 * 24, times);
    const qint64 today = DayStart(now);
    WriteBuckets(json, u"month", trend.Days, today - (TServerTrend::MonthDays - 1) * TServerTrend::DaySeconds,
                 TServerTrend::DaySeconds, TServerTrend::MonthDays, times);
    json.EndObject();
    json.Bytes() += '\n';
    return std::move(json.Bytes());
}
