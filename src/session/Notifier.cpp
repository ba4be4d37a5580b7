#include "session/Notifier.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include "base/Digest.h"
#include "base/TextUtil.h"
#include "pages/HookText.h"
#include "pages/PageBuilder.h"
#include "poll/PlayerEntry.h"

#include <algorithm>
#include <cmath>

namespace {

QString ServerKey(const TServer& server)
{
    return server.mHost + u':' + QString::number(server.mPort);
}

// Where the posts go, as the log may name it: the host and a port that is
// not the scheme's own, never the path or the query.
QString HostOf(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    return url.port() > 0 ? host + u':' + QString::number(url.port()) : host;
}

// Our own words for a failure: a reply's error text may hold the URL.
QString FailureText(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Redirects are not followed, so a 302 can come without a network error; looking at the status
    // first gives "HTTP 302".
    if (status >= 300)
        return QStringLiteral("HTTP %1").arg(status);
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
    // Qt reports a transfer timeout as a cancelled operation.
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("no answer in time");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS failed");
    default:
        return QStringLiteral("network error %1").arg(int(reply->error()));
    }
}

const QStringList AllEvents = {QStringLiteral("online"), QStringLiteral("offline"), QStringLiteral("full"),
                               QStringLiteral("map"), QStringLiteral("player")};

QStringList EventNames(const QString& setting)
{
    QStringList names;
    for (const QString& part : setting.split(u',', Qt::SkipEmptyParts))
        names << part.trimmed().toLower();
    return names;
}

// What is wrong with a template a setting names, in the words the log
// uses; empty when it can be read.
QString TemplateFileProblem(const QString& setting, const QString& path)
{
    if (!SettingFileExists(path))
        return QStringLiteral("%1 names no file: %2").arg(setting, path);
    if (const QString why = TemplateProblem(path); !why.isEmpty())
        return QStringLiteral("%1 cannot be read: %2: %3").arg(setting, path, why);
    return {};
}

// The address of the status message: a post with wait=true (the chat then
// answers with the message), or the edit of the message.
QUrl BoardUrl(const QUrl& hook, const QString& messageId)
{
    QUrl url = hook;
    QUrlQuery query(hook);
    if (messageId.isEmpty()) {
        query.removeAllQueryItems(QStringLiteral("wait"));
        query.addQueryItem(QStringLiteral("wait"), QStringLiteral("true"));
    } else {
        QString path = url.path(QUrl::FullyEncoded);
        if (path.endsWith(u'/'))
            path.chop(1);
        url.setPath(path + QStringLiteral("/messages/") + messageId, QUrl::StrictMode);
    }
    url.setQuery(query);
    return url;
}

// The id of the message a post with wait=true answered with; empty when
// the answer holds none that may be used.
QString MessageIdIn(const QByteArray& answer)
{
    const QJsonValue id = QJsonDocument::fromJson(answer).object().value(QLatin1String("id"));
    QString text = id.isString() ? id.toString() : QString();
    if (id.isDouble() && id.toDouble() >= 0 && id.toDouble() < 9.0e15)
        text = QString::number(qint64(id.toDouble()));
    return BoardIdUsable(text) ? text : QString();
}

} // namespace

QString HookUrlProblem(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("HookUrl is not a web address");
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return {};
    if (scheme == u"http" && QHostAddress(url.host()).isLoopback())
        return {};
    return QStringLiteral("HookUrl must be https, or http to a loopback address (it is %1 to %2)")
        .arg(scheme.isEmpty() ? QStringLiteral("no scheme") : scheme, HostOf(url));
}

void TServerWatch::TState::Take(bool online, int players, int limit, int fullAt)
{
    if (!online) {
        ++Misses;
        if (Misses >= 2)
            Up = false;
        return;
    }
    const int threshold = fullAt > 0 ? fullAt : limit;
    Misses = 0;
    Up = true;
    Full = threshold > 0 && players >= threshold;
}

std::vector<TServerWatch::TEvent> TServerWatch::Cycle(const TServerList& servers, int fullAt, bool sampled)
{
    std::vector<TEvent> events;
    // Only the servers of this cycle are kept: a list that changes for
    // months (servers found by masters come and go) keeps no more.
    QHash<QString, TState> states;
    states.reserve(qsizetype(servers.size()));
    for (size_t i = 0; i < servers.size(); ++i) {
        const TServer& server = *servers[i];
        const QString key = ServerKey(server);
        const auto found = mStates.constFind(key);
        bool known = found != mStates.constEnd();
        TState& state = states[key];
        if (known)
            state = *found;
        const int index = int(i);
        const auto& recent = server.mTrend.Recent;
        const size_t before = recent.size() - (sampled && !recent.empty() ? 1 : 0);
        if (!known && before > 0) {
            // Its polls before this cycle (kept by the store across runs,
            // so a run of --once from a timer sees the changes) are taken
            // as the cycles of a run would have taken them: the first only
            // learns, so a server never seen online is never told offline.
            for (size_t at = 0; at < before; ++at) {
                const TTrendSample& sample = recent[at];
                state.Take(sample.Online(), sample.Players, sample.Limit, fullAt);
            }
            // The map it was last seen on, before this cycle's poll.
            const qint64 last = recent[before - 1].Time;
            state.Map = server.mMap; // no map event without a known map before
            for (const TMapChange& change : server.mTrend.Maps) {
                if (change.Time <= last) {
                    state.Map = change.Map;
                    break;
                }
            }
            known = true;
        }
        const bool wasUp = state.Up;
        const bool wasFull = state.Full;
        const QString wasMap = state.Map;
        state.Take(server.mStatus == statusOnline, server.mPlays, server.mLimit, fullAt);
        if (server.mStatus != statusOnline) {
            if (known && wasUp && !state.Up)
                events.push_back({index, QStringLiteral("offline")});
            continue;
        }
        state.Map = server.mMap;
        if (!known)
            continue;
        if (!wasUp)
            events.push_back({index, QStringLiteral("online")});
        else if (server.mMap != wasMap && server.mPlays > 0)
            events.push_back({index, QStringLiteral("map")});
        if (state.Full && !wasFull)
            events.push_back({index, QStringLiteral("full")});
    }
    mStates = std::move(states);
    return events;
}

void TPlayerWatch::SetNames(const QStringList& patterns)
{
    mPatterns.clear();
    for (const QString& pattern : patterns) {
        const QString folded = SearchFold(pattern.trimmed());
        if (folded.isEmpty())
            continue;
        QStringList parts;
        for (const QString& part : folded.split(u'*'))
            parts << QRegularExpression::escape(part);
        mPatterns.emplace_back(QRegularExpression::anchoredPattern(parts.join(QStringLiteral(".*"))),
                               QRegularExpression::DotMatchesEverythingOption);
    }
}

bool TPlayerWatch::Matches(const QString& folded) const
{
    for (const QRegularExpression& pattern : mPatterns) {
        if (pattern.match(folded).hasMatch())
            return true;
    }
    return false;
}

std::vector<std::pair<int, QString>> TPlayerWatch::Cycle(const TServerList& servers)
{
    std::vector<std::pair<int, QString>> came;
    if (mPatterns.empty())
        return came;
    // The first cycle learns who is on; a server seen later starts with
    // nobody.
    const bool learning = !std::exchange(mLearned, true);
    QHash<QString, QSet<QString>> on;
    for (size_t i = 0; i < servers.size(); ++i) {
        const TServer& server = *servers[i];
        const QString key = ServerKey(server);
        const QSet<QString> before = mOn.value(key);
        if (server.mStatus != statusOnline) {
            on.insert(key, before);
            continue;
        }
        QSet<QString>& now = on[key];
        for (const TPlayer& player : server.mList) {
            const QString name = CarriedServerText(player.Name);
            const QString folded = SearchFold(name);
            if (now.contains(folded) || !Matches(folded))
                continue;
            now.insert(folded);
            if (!learning && !before.contains(folded))
                came.emplace_back(int(i), name);
        }
    }
    mOn = std::move(on);
    return came;
}

int NextTryDelayMs(const THookTimings& timings, int triesDone, const QByteArray& retryAfter, const QDateTime& now)
{
    // triesDone counts the try that just failed, so it is at least 1. With the default timings the
    // waits are 2000 ms after the first try and 8000 ms after the second, and the third failure
    // gives -1. A list shorter than the tries repeats its last wait.
    if (triesDone >= timings.Tries)
        return -1;
    int delay = timings.BackoffMs.isEmpty()
                    ? 0
                    : timings.BackoffMs.at(std::min<qsizetype>(triesDone - 1, timings.BackoffMs.size() - 1));
    const QByteArray text = retryAfter.trimmed();
    if (!text.isEmpty()) {
        bool number = false;
        const qint64 seconds = text.toLongLong(&number);
        qint64 asked = -1;
        if (number && seconds >= 0) {
            asked = seconds * timings.SecondMs;
        } else {
            // An HTTP date ends in "GMT", which the RFC 2822 reader takes as
            // its offset only when written as a number.
            QString date = QString::fromLatin1(text);
            if (date.endsWith(QLatin1String(" GMT")))
                date = date.chopped(4) + QStringLiteral(" +0000");
            const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
            if (at.isValid())
                asked = std::max<qint64>(0, now.secsTo(at)) * timings.SecondMs;
        }
        // Retry-After can lengthen the back-off but not shorten it. Against 2000 ms, "1" leaves
        // 2000, "60" gives 60000 and "3600" is cut to 300000. A date in the past counts as 0, and
        // unreadable text leaves asked at -1, so the back-off stands in both cases.
        if (asked > delay)
            delay = int(std::min<qint64>(asked, timings.MaxWaitMs));
    }
    return delay;
}

int RateLimitWaitMs(const QByteArray& remaining, const QByteArray& resetAfter, int secondMs, int maxWaitMs)
{
    bool number = false;
    const qint64 left = remaining.trimmed().toLongLong(&number);
    if (!number || left > 0)
        return 0;
    const double seconds = resetAfter.trimmed().toDouble(&number);
    if (!number || !(seconds > 0))
        return 0;
    return int(std::min<double>(std::ceil(seconds * secondMs), maxWaitMs));
}

THookSender::THookSender(QObject* parent) : QObject(parent) {}

THookSender::~THookSender()
{
    Close();
}

void THookSender::Close()
{
    std::deque<std::function<void(THookSender&)>> calls;
    const std::lock_guard<std::mutex> lock(mQueuedMutex);
    calls.swap(mQueued);
}

void THookSender::Queue(std::function<void(THookSender&)> call)
{
    {
        const std::lock_guard<std::mutex> lock(mQueuedMutex);
        mQueued.push_back(std::move(call));
    }
    QMetaObject::invokeMethod(this, "TakeQueued", Qt::QueuedConnection);
}

void THookSender::TakeQueued()
{
    std::deque<std::function<void(THookSender&)>> calls;
    {
        const std::lock_guard<std::mutex> lock(mQueuedMutex);
        calls.swap(mQueued);
    }
    for (auto& call : calls)
        call(*this);
}

void THookSender::Configure(const QUrl& url, const THookTimings& timings, const QString& templateProblem,
                            const QString& boardProblem)
{
    mUrl = url;
    mTimings = timings;
    mTemplateProblem = templateProblem; // told already
    mBoardProblem = boardProblem;
    mBoardKey = BoardKey(url);
    mBoardOff = false;
    // The settings were read again: an address that refused may be right now.
    mRefused = 0;
    mHoldUntilMs = 0;
    if (!mManager) {
        mManager = new QNetworkAccessManager(this);
        // One connection for every reply, made here on the sender's thread.
        connect(mManager, &QNetworkAccessManager::finished, this, &THookSender::Finished);
        mTimer = new QTimer(this);
        mTimer->setSingleShot(true);
        connect(mTimer, &QTimer::timeout, this, &THookSender::Next);
        mPostTimer = new QTimer(this);
        mPostTimer->setSingleShot(true);
        connect(mPostTimer, &QTimer::timeout, this, [this] {
            if (mReply) {
                mEnd = TEnd::TimedOut;
                mReply->abort();
            }
        });
        mClock.start();
    }
}

void THookSender::GiveUp(const std::vector<TEventServer>& events)
{
    for (const TEventServer& event : events)
        emit GaveUp(event.Event + u' ' + ServerKey(event.Server));
    mPendingCount -= int(events.size());
    mDropped += events.size();
    Settled();
}

void THookSender::PostEvents(const QString& templatePath, const TPageSettings& settings,
                             const std::vector<TEventServer>& events, const QDateTime& now)
{
    if (mRefused != 0) {
        // Told once when the address refused.
        GiveUp(events);
        return;
    }
    QString text;
    QString problem = TemplateFileProblem(QStringLiteral("HookIn"), templatePath);
    try {
        if (problem.isEmpty())
            text = ReadTemplate(templatePath);
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    if (!problem.isEmpty()) {
        if (problem != std::exchange(mTemplateProblem, problem))
            emit LogLine(QStringLiteral("Notifications not sent: ") + problem);
        GiveUp(events);
        return;
    }
    mTemplateProblem.clear();
    const bool json = templatePath.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    for (const TEventServer& event : events) {
        TPost post;
        post.Body =
            HookText(settings, text, json, event.Server, event.Position, event.Event, now, event.Extra).toUtf8();
        post.ContentType = json ? "application/json" : "text/plain; charset=utf-8";
        post.What = event.Event + u' ' + ServerKey(event.Server);
        mQueue.push_back(std::move(post));
    }
    // A hook that is down must not gather posts without end: the oldest
    // waiting ones go (never the one under way), the newest are kept.
    int dropped = 0;
    while (int(mQueue.size()) > std::max(1, mTimings.MaxQueued)) {
        const auto oldest = mBusy ? mQueue.begin() + 1 : mQueue.begin();
        emit GaveUp(oldest->What);
        mQueue.erase(oldest);
        --mPendingCount;
        ++mDropped;
        ++dropped;
    }
    if (dropped > 0)
        emit LogLine(QStringLiteral("Notifications dropped: %1, the oldest of more than %2 waiting for %3")
                         .arg(dropped)
                         .arg(mTimings.MaxQueued)
                         .arg(HostOf(mUrl)));
    if (!mBusy && !mTimer->isActive())
        Next();
}

void THookSender::PostBoard(const QString& templatePath, const std::vector<TBoardServer>& servers,
                            const QDateTime& now, const std::shared_ptr<TBoardMessages>& messages)
{
    const auto drop = [this] {
        --mPendingCount;
        ++mDropped;
        emit GaveUp(QStringLiteral("status message"));
        Settled();
    };
    if (mRefused != 0 || mBoardOff)
        return drop(); // told once when it stopped
    QString text;
    QString problem = TemplateFileProblem(QStringLiteral("HookBoard"), templatePath);
    try {
        if (problem.isEmpty())
            text = ReadTemplate(templatePath);
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    if (!problem.isEmpty()) {
        if (problem != std::exchange(mBoardProblem, problem))
            emit LogLine(QStringLiteral("Status message not kept: ") + problem);
        return drop();
    }
    mBoardProblem.clear();
    mBoards = messages;
    const bool json = templatePath.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    TPost post;
    post.Board = true;
    post.Body = BoardText(text, json, servers, now).toUtf8();
    post.BoardBody = Sha256(BoardText(text, json, servers, now, true).toUtf8());
    post.ContentType = json ? "application/json" : "text/plain; charset=utf-8";
    post.What = QStringLiteral("status message");
    const auto unchanged = [this] {
        --mPendingCount;
        Settled();
    };
    // What waits (not yet under way) is only ever the newest: an older
    // body waiting gives way to this one.
    for (auto it = mQueue.begin() + (mBusy ? 1 : 0); it != mQueue.end(); ++it) {
        if (!it->Board)
            continue;
        if (it->BoardBody != post.BoardBody) {
            it->Body = std::move(post.Body);
            it->BoardBody = std::move(post.BoardBody);
            it->TriesDone = 0;
        }
        return unchanged();
    }
    // Nothing to do when the message in the chat, or the one on its way
    // there, tells the same.
    const bool underWay = mBusy && !mQueue.empty() && mQueue.front().Board;
    const QByteArray shown = underWay ? mQueue.front().BoardBody : mBoards->Get(mBoardKey).Body;
    if (shown == post.BoardBody && (underWay || !mBoards->Get(mBoardKey).Id.isEmpty()))
        return unchanged();
    mQueue.push_back(std::move(post));
    if (!mBusy && !mTimer->isActive())
        Next();
}

void THookSender::BoardDelivered(const TPost& post)
{
    if (post.Edit) {
        mBoards->Keep(mBoardKey, {post.MessageId, post.BoardBody});
        return;
    }
    const QString id = MessageIdIn(mReplyBody);
    if (id.isEmpty()) {
        // Posted, but it cannot be edited: a new message at every change
        // would fill the channel.
        mBoardOff = true;
        emit LogLine(QStringLiteral("Status message not kept: %1 answered its post without a message id; no "
                                    "more are posted until the settings are read again")
                         .arg(HostOf(mUrl)));
        return;
    }
    mBoards->Keep(mBoardKey, {id, post.BoardBody});
}

void THookSender::Schedule(qint64 atMs)
{
    // atMs is a time on mClock, which changes of the system time do not move. Starting the timer
    // again replaces an earlier wait.
    mTimer->start(int(std::max<qint64>(0, atMs - mClock.elapsed())));
}

void THookSender::Next()
{
    if (mBusy || mQueue.empty())
        return;
    const qint64 now = mClock.elapsed();
    TPost& post = mQueue.front();
    if (post.NotBeforeMs > now)
        return Schedule(post.NotBeforeMs);
    if (mHoldUntilMs > now)
        return Schedule(mHoldUntilMs);
    // A few posts a minute at most: a chat rate-limits its hooks.
    while (!mBegun.empty() && mBegun.front() <= now - mTimings.MinuteMs)
        mBegun.pop_front();
    if (int(mBegun.size()) >= mTimings.PerMinute)
        return Schedule(mBegun.front() + mTimings.MinuteMs);
    mBegun.push_back(now);
    mBusy = true;
    ++post.TriesDone;
    QUrl url = mUrl;
    if (post.Board) {
        post.MessageId = mBoards->Get(mBoardKey).Id;
        if (!BoardIdUsable(post.MessageId))
            post.MessageId.clear();
        post.Edit = !post.MessageId.isEmpty();
        url = BoardUrl(mUrl, post.MessageId);
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, post.ContentType);
    // Silence ends a try early; the timer below ends one that dribbles.
    request.setTransferTimeout(mTimings.TimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    mReplyBody.clear();
    mEnd = TEnd::Answered;
    // Answered in Finished.
    QNetworkReply* reply =
        post.Edit ? mManager->sendCustomRequest(request, "PATCH", post.Body) : mManager->post(request, post.Body);
    mReply = reply;
    // What the socket may hold for us beyond what was read.
    reply->setReadBufferSize(mTimings.MaxReplyBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { Read(reply); });
    mPostTimer->start(mTimings.TimeoutMs);
}

void THookSender::Read(QNetworkReply* reply)
{
    // The head of the answer tells whether the post arrived; of its body
    // only the first bytes are kept, and one that goes on is not read.
    const qint64 room = mTimings.MaxReplyBytes - mReplyBody.size();
    if (room > 0)
        mReplyBody += reply->read(room);
    if (reply->bytesAvailable() > 0 && mReplyBody.size() >= mTimings.MaxReplyBytes) {
        mEnd = TEnd::Cut;
        reply->abort();
    }
}

void THookSender::Finished(QNetworkReply* reply)
{
    reply->deleteLater();
    mReply = nullptr;
    mPostTimer->stop();
    mBusy = false;
    TPost& post = mQueue.front();
    // What came with the end, within the bound.
    if (mEnd == TEnd::Answered && post.Board && mReplyBody.size() < mTimings.MaxReplyBytes)
        mReplyBody += reply->read(mTimings.MaxReplyBytes - mReplyBody.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool answered = reply->error() == QNetworkReply::NoError || mEnd == TEnd::Cut;
    const bool ok = answered && status >= 200 && status < 300;
    // Whatever the answer, the chat's own count of what is left is kept.
    if (status > 0) {
        const int hold = RateLimitWaitMs(reply->rawHeader("X-RateLimit-Remaining"),
                                         reply->rawHeader("X-RateLimit-Reset-After"), mTimings.SecondMs,
                                         mTimings.MaxWaitMs);
        if (hold > 0)
            mHoldUntilMs = std::max(mHoldUntilMs, mClock.elapsed() + hold);
    }
    if (ok) {
        if (std::exchange(mFailing, false))
            emit LogLine(QStringLiteral("Notifications delivered again to ") + HostOf(mUrl));
        if (post.Board)
            BoardDelivered(post);
        emit Delivered(post.What);
        mQueue.pop_front();
        --mPendingCount;
        ++mSent;
        Settled();
        return Next();
    }
    const QString failure = mEnd == TEnd::TimedOut ? QStringLiteral("no answer in time") : FailureText(reply);
    if (status == 404 && post.Board && post.Edit) {
        // The message was deleted in the chat: a new one takes its place
        // (should the webhook be gone too, that post is refused below).
        emit LogLine(QStringLiteral("Status message gone at %1 (%2 on its edit): a new one is posted")
                         .arg(HostOf(mUrl), failure));
        mBoards->Keep(mBoardKey, {});
        post.TriesDone = 0;
        post.NotBeforeMs = 0;
        return Next();
    }
    if (status == 401 || status == 403 || status == 404) {
        // A wrong token or a webhook that is gone: more posts would only
        // count against this machine's address.
        mRefused = status;
        emit LogLine(QStringLiteral("Notifications stopped: %1 answered %2 (%3); nothing more is sent there "
                                    "until the settings are read again")
                         .arg(HostOf(mUrl), failure, post.What));
        emit GaveUp(post.What);
        mQueue.pop_front();
        --mPendingCount;
        ++mFailed;
        DropQueued();
        Settled();
        return;
    }
    // A client error other than a rate limit will not mend by itself.
    const bool retry = status == 429 || status >= 500 || status == 0;
    const int delay = retry ? NextTryDelayMs(mTimings, post.TriesDone, reply->rawHeader("Retry-After"),
                                             QDateTime::currentDateTimeUtc())
                            : -1;
    if (delay >= 0) {
        post.NotBeforeMs = mClock.elapsed() + delay;
        return Next();
    }
    if (!std::exchange(mFailing, true))
        emit LogLine(QStringLiteral("Notification not delivered to %1: %2 (%3); later ones are still sent")
                         .arg(HostOf(mUrl), failure, post.What));
    emit GaveUp(post.What);
    mQueue.pop_front();
    --mPendingCount;
    ++mFailed;
    Settled();
    Next();
}

void THookSender::DropQueued()
{
    while (!mQueue.empty()) {
        emit GaveUp(mQueue.back().What);
        mQueue.pop_back();
        --mPendingCount;
        ++mDropped;
    }
}

void THookSender::Settled()
{
    if (mPendingCount.load() <= 0)
        emit Idle();
}

TNotifier::TNotifier(QObject* parent) : QObject(parent)
{
    mThread.setObjectName(QStringLiteral("notifications"));
}

TNotifier::~TNotifier()
{
    if (mSender) {
        mSender->Close();
        mThread.quit();
        mThread.wait();
    }
}

void TNotifier::Start(const TSettings& settings, const QString& settingsFolder)
{
    mWatch.Clear();
    mQuiet.clear();
    mPlayers.Clear();
    mPlayers.SetNames(settings.HookWatch);
    mEnabled = false;
    mTemplateFault = false;
    if (settings.HookUrl.isEmpty())
        return;
    const QUrl url(settings.HookUrl, QUrl::StrictMode);
    const QString problem = HookUrlProblem(url);
    if (!problem.isEmpty()) {
        emit LogLine(QStringLiteral("Notifications off: ") + problem);
        return;
    }
    if (settings.HookIn.isEmpty() && settings.HookBoard.isEmpty()) {
        emit LogLine(QStringLiteral("Notifications off: HookIn names no template"));
        return;
    }
    mEvents = !settings.HookIn.isEmpty();
    for (const QString& name : EventNames(settings.HookEvents)) {
        if (!AllEvents.contains(name))
            emit LogLine(QStringLiteral("HookEvents: no such event: %1 (known: %2)").arg(name, AllEvents.join(u',')));
    }
    // Told now, not only at the first event: a run of --once counts it as a
    // failure. Read again at each event, so a service takes a file put
    // there later.
    QString templateProblem;
    if (mEvents) {
        mTemplatePath = LocalPathIn(settingsFolder, settings.HookIn);
        templateProblem = TemplateFileProblem(QStringLiteral("HookIn"), mTemplatePath);
        if (!templateProblem.isEmpty())
            emit LogLine(QStringLiteral("Notifications not sent: ") + templateProblem);
    }
    QString boardProblem;
    mBoardPath.clear();
    if (!settings.HookBoard.isEmpty()) {
        mBoardPath = LocalPathIn(settingsFolder, settings.HookBoard);
        boardProblem = TemplateFileProblem(QStringLiteral("HookBoard"), mBoardPath);
        if (!boardProblem.isEmpty())
            emit LogLine(QStringLiteral("Status message not kept: ") + boardProblem);
    }
    mTemplateFault = !templateProblem.isEmpty() || !boardProblem.isEmpty();
    if (!mSender) {
        mSender = new THookSender;
        mSender->moveToThread(&mThread);
        connect(&mThread, &QThread::finished, mSender, &QObject::deleteLater);
        connect(mSender, &THookSender::LogLine, this, &TNotifier::LogLine);
        connect(mSender, &THookSender::GaveUp, this, [this] { ++mGivenUp; });
        connect(mSender, &THookSender::Idle, this, &TNotifier::Idle);
        mThread.start();
    }
    const THookTimings timings = mTimings;
    mSender->Queue([url, timings, templateProblem, boardProblem](THookSender& sender) {
        sender.Configure(url, timings, templateProblem, boardProblem);
    });
    mEnabled = true;
}

QString TNotifier::TQuiet::Meanwhile() const
{
    if (Ups + Downs == 0)
        return {};
    QStringList parts;
    const auto times = [](int count) { return count == 1 ? QStringLiteral("1 time") : QStringLiteral("%1 times").arg(count); };
    if (Downs > 0)
        parts << QStringLiteral("offline ") + times(Downs);
    if (Ups > 0)
        parts << QStringLiteral("online ") + times(Ups);
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(SinceMs);
    return QStringLiteral("Since %1 %2: %3.").arg(FormatStamp(since), FormatZone(since), parts.join(QStringLiteral(", ")));
}

void TNotifier::CycleEnded(const TServerList& servers, const TSettings& settings, const TPageSettings& pageSettings,
                           const QDateTime& now, bool sampled)
{
    if (!mEnabled)
        return;
    if (!mBoardPath.isEmpty()) {
        // The servers as the message shows them, while they are as the
        // cycle left them.
        std::vector<TBoardServer> shown;
        shown.reserve(servers.size());
        for (size_t i = 0; i < servers.size(); ++i)
            shown.push_back(BoardServer(pageSettings, *servers[i], int(i) + 1, now));
        ++mSender->PendingCount();
        mSender->Queue([path = mBoardPath, shown = std::move(shown), now,
                        kept = mStoreBoards ? mStoreBoards : mRunBoards](THookSender& sender) {
            sender.PostBoard(path, shown, now, kept);
        });
    }
    if (!mEvents)
        return;
    const QStringList wanted = EventNames(settings.HookEvents);
    const qint64 nowMs = now.toMSecsSinceEpoch();
    const qint64 quietMs = qint64(settings.HookQuiet) * 60000;
    std::vector<THookSender::TEventServer> events;
    const auto post = [&](int index, const QString& name, const THookExtra& extra) {
        if (wanted.contains(name))
            events.push_back({*servers[size_t(index)], index + 1, name, extra});
    };
    for (const TServerWatch::TEvent& event : mWatch.Cycle(servers, settings.HookPlayers, sampled)) {
        const bool up = event.Name == u"online";
        if (!up && event.Name != u"offline") {
            post(event.Index, event.Name, {});
            continue;
        }
        // A server that comes and goes posts once in the quiet time; what
        // it did meanwhile goes with its next post.
        TQuiet& quiet = mQuiet[ServerKey(*servers[size_t(event.Index)])];
        if (quietMs > 0 && quiet.ToldMs != 0 && nowMs - quiet.ToldMs < quietMs) {
            if (quiet.Ups + quiet.Downs == 0)
                quiet.SinceMs = nowMs;
            ++(up ? quiet.Ups : quiet.Downs);
            quiet.Held = true;
            continue;
        }
        post(event.Index, event.Name, {{}, quiet.Meanwhile()});
        quiet = {nowMs, up};
    }
    // A watched player: told as it comes, whatever HookEvents lists.
    for (const auto& [index, name] : mPlayers.Cycle(servers))
        events.push_back({*servers[size_t(index)], index + 1, QStringLiteral("player"), {name, {}}});
    // Quiet times that are over: a server whose state is not the one told
    // last is told now.
    QHash<QString, TQuiet> kept;
    for (size_t i = 0; i < servers.size(); ++i) {
        const QString key = ServerKey(*servers[i]);
        const auto found = mQuiet.constFind(key);
        if (found == mQuiet.constEnd())
            continue;
        TQuiet quiet = *found;
        if (quiet.Held && nowMs - quiet.ToldMs >= quietMs) {
            const bool up = mWatch.Up(key);
            quiet.Held = false;
            if (up != quiet.ToldUp) {
                post(int(i), up ? QStringLiteral("online") : QStringLiteral("offline"), {{}, quiet.Meanwhile()});
                quiet = {nowMs, up};
            }
        }
        kept.insert(key, quiet);
    }
    mQuiet = std::move(kept);
    if (events.empty())
        return;
    mSender->PendingCount() += int(events.size());
    mSender->Queue([path = mTemplatePath, pageSettings, events = std::move(events), now](THookSender& sender) {
        sender.PostEvents(path, pageSettings, events, now);
    });
}

int TNotifier::Pending() const
{
    return mSender ? mSender->PendingCount().load() : 0;
}

int TNotifier::WaitForDeliveries(int ms)
{
    if (Pending() > 0) {
        QEventLoop loop;
        // Through this object's own signal: the loop's end then never
        // reaches into the sender, which lives on its own thread.
        connect(this, &TNotifier::Idle, &loop, &QEventLoop::quit);
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        // An idle that came before the connection.
        if (Pending() > 0)
            loop.exec();
    }
    // What the sender told before it went idle.
    QCoreApplication::sendPostedEvents(this);
    return Pending() + std::exchange(mGivenUp, 0);
}
