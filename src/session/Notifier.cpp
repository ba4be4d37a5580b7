#include "session/Notifier.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "pages/HookText.h"
#include "pages/PageBuilder.h"

#include <algorithm>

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
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("no answer in time");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS failed");
    default:
        return QStringLiteral("network error %1").arg(int(reply->error()));
    }
}

const QStringList AllEvents = {QStringLiteral("online"), QStringLiteral("offline"), QStringLiteral("full"),
                               QStringLiteral("map")};

QStringList EventNames(const QString& setting)
{
    QStringList names;
    for (const QString& part : setting.split(u',', Qt::SkipEmptyParts))
        names << part.trimmed().toLower();
    return names;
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

std::vector<TServerWatch::TEvent> TServerWatch::Cycle(const TServerList& servers, int fullAt, bool sampled)
{
    std::vector<TEvent> events;
    for (size_t i = 0; i < servers.size(); ++i) {
        const TServer& server = *servers[i];
        const QString key = ServerKey(server);
        bool known = mStates.contains(key);
        TState& state = mStates[key];
        const int index = int(i);
        const auto& recent = server.mTrend.Recent;
        const size_t before = recent.size() - (sampled && !recent.empty() ? 1 : 0);
        if (!known && before > 0) {
            // Its polls before this cycle (kept by the store across runs,
            // so a run of --once from a timer still sees the changes) tell
            // where it stood; only the map is not kept.
            for (size_t at = before; at > 0 && !recent[at - 1].Online() && state.Misses < 2; --at)
                ++state.Misses;
            state.Up = state.Misses < 2;
            const TTrendSample& last = recent[before - 1];
            const int threshold = fullAt > 0 ? fullAt : last.Limit;
            state.Full = last.Online() && threshold > 0 && last.Players >= threshold;
            state.Map = server.mMap; // no map event without a known map before
            known = true;
        }
        if (server.mStatus != statusOnline) {
            ++state.Misses;
            if (known && state.Up && state.Misses >= 2) {
                state.Up = false;
                events.push_back({index, QStringLiteral("offline")});
            }
            continue;
        }
        const int threshold = fullAt > 0 ? fullAt : server.mLimit;
        const bool full = threshold > 0 && server.mPlays >= threshold;
        state.Misses = 0;
        if (known) {
            if (!state.Up)
                events.push_back({index, QStringLiteral("online")});
            else if (server.mMap != state.Map && server.mPlays > 0)
                events.push_back({index, QStringLiteral("map")});
            if (full && !state.Full)
                events.push_back({index, QStringLiteral("full")});
        }
        state.Up = true;
        state.Full = full;
        state.Map = server.mMap;
    }
    return events;
}

int NextTryDelayMs(const THookTimings& timings, int triesDone, const QByteArray& retryAfter, const QDateTime& now)
{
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
        if (asked > delay)
            delay = int(std::min<qint64>(asked, timings.MaxWaitMs));
    }
    return delay;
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

void THookSender::Configure(const QUrl& url, const THookTimings& timings)
{
    mUrl = url;
    mTimings = timings;
    if (!mManager) {
        mManager = new QNetworkAccessManager(this);
        // One connection for every reply, made here on the sender's thread.
        connect(mManager, &QNetworkAccessManager::finished, this, &THookSender::Finished);
        mTimer = new QTimer(this);
        mTimer->setSingleShot(true);
        connect(mTimer, &QTimer::timeout, this, &THookSender::Next);
        mClock.start();
    }
}

void THookSender::PostEvents(const QString& templatePath, const TPageSettings& settings,
                             const std::vector<TEventServer>& events, const QDateTime& now)
{
    QString text;
    QString problem;
    try {
        if (!SettingFileExists(templatePath))
            throw std::runtime_error("HookIn names no file: " + templatePath.toStdString());
        text = ReadTemplate(templatePath);
    } catch (const std::exception& error) {
        problem = QString::fromUtf8(error.what());
    }
    if (!problem.isEmpty()) {
        if (problem != std::exchange(mTemplateProblem, problem))
            emit LogLine(QStringLiteral("Notifications not sent: ") + problem);
        mPendingCount -= int(events.size());
        Settled();
        return;
    }
    mTemplateProblem.clear();
    const bool json = templatePath.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
    for (const TEventServer& event : events) {
        TPost post;
        post.Body = HookText(settings, text, json, event.Server, event.Position, event.Event, now).toUtf8();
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

void THookSender::Schedule(qint64 atMs)
{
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
    // A few posts a minute at most: a chat rate-limits its hooks.
    while (!mBegun.empty() && mBegun.front() <= now - mTimings.MinuteMs)
        mBegun.pop_front();
    if (int(mBegun.size()) >= mTimings.PerMinute)
        return Schedule(mBegun.front() + mTimings.MinuteMs);
    mBegun.push_back(now);
    mBusy = true;
    ++post.TriesDone;
    QNetworkRequest request(mUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, post.ContentType);
    request.setTransferTimeout(mTimings.TimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    mManager->post(request, post.Body); // answered in Finished
}

void THookSender::Finished(QNetworkReply* reply)
{
    reply->deleteLater();
    mBusy = false;
    TPost& post = mQueue.front();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    if (ok) {
        if (std::exchange(mFailing, false))
            emit LogLine(QStringLiteral("Notifications delivered again to ") + HostOf(mUrl));
        emit Delivered(post.What);
        mQueue.pop_front();
        --mPendingCount;
        Settled();
        return Next();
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
                         .arg(HostOf(mUrl), FailureText(reply), post.What));
    emit GaveUp(post.What);
    mQueue.pop_front();
    --mPendingCount;
    Settled();
    Next();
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
    mEnabled = false;
    if (settings.HookUrl.isEmpty())
        return;
    const QUrl url(settings.HookUrl, QUrl::StrictMode);
    const QString problem = HookUrlProblem(url);
    if (!problem.isEmpty()) {
        emit LogLine(QStringLiteral("Notifications off: ") + problem);
        return;
    }
    if (settings.HookIn.isEmpty()) {
        emit LogLine(QStringLiteral("Notifications off: HookIn names no template"));
        return;
    }
    for (const QString& name : EventNames(settings.HookEvents)) {
        if (!AllEvents.contains(name))
            emit LogLine(QStringLiteral("HookEvents: no such event: %1 (known: %2)").arg(name, AllEvents.join(u',')));
    }
    mTemplatePath = LocalPathIn(settingsFolder, settings.HookIn);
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
    mSender->Queue([url, timings](THookSender& sender) { sender.Configure(url, timings); });
    mEnabled = true;
}

void TNotifier::CycleEnded(const TServerList& servers, const TSettings& settings, const TPageSettings& pageSettings,
                           const QDateTime& now, bool sampled)
{
    if (!mEnabled)
        return;
    const QStringList wanted = EventNames(settings.HookEvents);
    std::vector<THookSender::TEventServer> events;
    for (const TServerWatch::TEvent& event : mWatch.Cycle(servers, settings.HookPlayers, sampled)) {
        if (wanted.contains(event.Name))
            events.push_back({*servers[size_t(event.Index)], event.Index + 1, event.Name});
    }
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
