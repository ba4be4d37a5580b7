/*
 * Turns the servers of a cycle into the text of a webhook's status message, and keeps the ids and
 * body digests of those messages between cycles. BoardServer reduces each polled server to plain
 * values, and BoardText fills the template from them, with ServerLines sorting and cutting the
 * list and JsonContent escaping values for a JSON body. TBoardMessages is the state shared between
 * threads: its methods lock one mutex, and a set of changed keys records what the store has yet to
 * take.
 */
#include "session/HookBoard.h"

#include "base/Digest.h"
#include "base/TextUtil.h"
#include "pages/HookText.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// JSON string content: the quote, the backslash and every control escaped,
// and the line and paragraph separators, which some readers take as ends
// of lines.
QString JsonContent(const QString& text)
{
    // The surrounding quotes are not added: the template has them around its placeholder.
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x2028 || c.unicode() == 0x2029)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString Line(const TBoardServer& server)
{
    const QString dot = QStringLiteral(" \u00b7 ");
    QString line = CutWithEllipsis(server.Name, BoardNameChars);
    if (!server.Online)
        return line + dot + QStringLiteral("not answering");
    if (!server.Map.isEmpty())
        line += dot + CutWithEllipsis(server.Map, BoardMapChars);
    line += dot + QString::number(server.Plays) + u'/' + QString::number(server.Limit);
    if (!server.Players.isEmpty())
        line += QStringLiteral(": ") + CutWithEllipsis(server.Players.join(QStringLiteral(", ")), BoardPlayersChars);
    return line;
}

QString ServerLines(const std::vector<TBoardServer>& servers)
{
    if (servers.empty())
        return QStringLiteral("-");
    // Those with players first, the most first; then those that answer;
    // then the silent; each in list order among its own.
    std::vector<const TBoardServer*> order;
    order.reserve(servers.size());
    for (const TBoardServer& server : servers)
        order.push_back(&server);
    // Plays of 0, 5, offline, 2 rank 1, 0, 2, 0 and come out as 5, 2, 0, offline.
    const auto rank = [](const TBoardServer* server) { return server->Online ? (server->Plays > 0 ? 0 : 1) : 2; };
    std::stable_sort(order.begin(), order.end(), [&rank](const TBoardServer* a, const TBoardServer* b) {
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        // Equal servers must compare false both ways; the stable sort then keeps their list order.
        return rank(a) == 0 && a->Plays > b->Plays;
    });
    QString text;
    for (size_t i = 0; i < order.size(); ++i) {
        const QString line = Line(*order[i]);
        const size_t left = order.size() - i - 1;
        // Room kept for the line that tells what did not fit.
        const QString more = QStringLiteral("\n\u2026 and %1 more").arg(left + 1);
        // The count in the notice includes the current line, which is the one left out if it does
        // not fit. Each line accepted leaves room for its own notice, and the next notice is never
        // longer since its count is lower, so the text stays within BoardListChars. The last line
        // has nothing after it and may use the full length.
        const qsizetype room = BoardListChars - (left > 0 ? more.size() : 0);
        if (text.size() + (text.isEmpty() ? 0 : 1) + line.size() > room) {
            text += text.isEmpty() ? more.mid(1) : more;
            break;
        }
        if (!text.isEmpty())
            text += u'\n';
        text += line;
    }
    return text;
}

} // namespace

TBoardServer BoardServer(const TPageSettings& settings, const TServer& server, int position, const QDateTime& now)
{
    // Name and map come from one HookText call, parted at the 0x1F between them. A value holding
    // that character would shift the map.
    TBoardServer shown;
    // The values as a chat notification has them: plain words, no controls.
    const QStringList values =
        HookText(settings, QStringLiteral("{name}\x1f{map}"), false, server, position, {}, now).split(u'\x1f');
    // One line each: no line break of a server's own.
    shown.Name = values.value(0).simplified();
    shown.Online = server.mStatus == statusOnline;
    // A server that does not answer keeps the empty map, no players and zero counts.
    if (shown.Online) {
        shown.Map = values.value(1).simplified();
        shown.Plays = server.mPlays;
        shown.Limit = server.mLimit;
        for (const TPlayer& player : server.mList) {
            const QString name = CarriedServerText(player.Name).simplified();
            // Names that come out empty are skipped, so Players can be shorter than Plays.
            if (!name.isEmpty())
                shown.Players << CutWithEllipsis(name, BoardPlayersChars);
        }
    }
    shown.Position = position;
    return shown;
}

QString BoardText(const QString& boardTemplate, bool json, const std::vector<TBoardServer>& servers,
                  const QDateTime& now, bool timeless)
{
    int online = 0, players = 0;
    for (const TBoardServer& server : servers) {
        if (server.Online) {
            ++online;
            players += server.Plays;
        }
    }
    const auto filled = [&](QStringView token) -> QString {
        if (token == u"{servers}")
            return ServerLines(servers);
        if (token == u"{online}")
            return QString::number(online);
        if (token == u"{offline}")
            return QString::number(int(servers.size()) - online);
        if (token == u"{total}")
            return QString::number(servers.size());
        if (token == u"{players}")
            return QString::number(players);
        if (token == u"{time}")
            return timeless ? QString() : FormatStamp(now) + u' ' + FormatZone(now);
        // An unknown word in braces goes back as it stood.
        return token.toString();
    };
    // Only lowercase letters between braces match, so the braces of a JSON template, as in
    // {"content": ...}, are left alone.
    static const QRegularExpression placeholder(QStringLiteral("\\{[a-z]+\\}"));
    QString body;
    body.reserve(boardTemplate.size() + BoardListChars + 64);
    qsizetype from = 0;
    for (auto it = placeholder.globalMatch(boardTemplate); it.hasNext();) {
        // One pass over the template: filled values are not searched again, so a server named
        // {players} shows that name as it is.
        const QRegularExpressionMatch match = it.next();
        body += QStringView(boardTemplate).sliced(from, match.capturedStart() - from);
        from = match.capturedEnd();
        const QString value = filled(match.capturedView(0));
        body += json ? JsonContent(value) : value;
    }
    body += QStringView(boardTemplate).sliced(from);
    return body;
}

QByteArray BoardKey(const QUrl& hook)
{
    // Another address gives another key, under which no earlier message is found.
    return Sha256(hook.toString(QUrl::FullyEncoded).toUtf8());
}

bool BoardIdUsable(const QString& id)
{
    // An empty id fails, and so does one with a slash, such as 12/34.
    static const QRegularExpression usable(QStringLiteral("^[0-9A-Za-z_-]{1,64}$"));
    return usable.match(id).hasMatch();
}

TBoardMessage TBoardMessages::Get(const QByteArray& key) const
{
    const std::lock_guard<std::mutex> lock(mMutex);
    // An unknown key gives a message with an empty id, the same as a forgotten one.
    return mMessages.value(key);
}

void TBoardMessages::Keep(const QByteArray& key, const TBoardMessage& message)
{
    const std::lock_guard<std::mutex> lock(mMutex);
    if (message.Id.isEmpty())
        mMessages.remove(key);
    else
        mMessages.insert(key, message);
    // Marked for a removal too, so that the store learns of it.
    mChanged.insert(key);
}

void TBoardMessages::Reset(QHash<QByteArray, TBoardMessage> messages)
{
    const std::lock_guard<std::mutex> lock(mMutex);
    mMessages = std::move(messages);
    // What was just loaded needs no writing back; changes not yet taken are dropped with the old
    // messages.
    mChanged.clear();
}

QHash<QByteArray, TBoardMessage> TBoardMessages::TakeChanged()
{
    const std::lock_guard<std::mutex> lock(mMutex);
    QHash<QByteArray, TBoardMessage> changed;
    // The value is read now, so several Keep calls for one key give one entry with the latest
    // message.
    for (const QByteArray& key : std::as_const(mChanged))
        changed.insert(key, mMessages.value(key)); // an empty id: forgotten
    mChanged.clear();
    return changed;
}

bool TBoardMessages::HasChanged() const
{
    const std::lock_guard<std::mutex> lock(mMutex);
    return !mChanged.isEmpty();
}

void TBoardMessages::GiveBack(const QList<QByteArray>& keys)
{
    const std::lock_guard<std::mutex> lock(mMutex);
    for (const QByteArray& key : keys)
        mChanged.insert(key);
}
