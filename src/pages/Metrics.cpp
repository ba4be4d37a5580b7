#include "pages/Metrics.h"

#include "base/Version.h"

#include <QSet>

namespace {

// One metric: its help line, its type, then its samples.
void Family(QString& text, const char* name, const char* type, const char* help)
{
    text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
}

void Sample(QString& text, const char* name, const QString& value, const QString& labels = {})
{
    text += QLatin1String(name) + labels + u' ' + value + u'\n';
}

QString Seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

QString MetricsLabel(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\\')
            escaped += QStringLiteral("\\\\");
        else if (c == u'"')
            escaped += QStringLiteral("\\\"");
        else if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else
            escaped += c;
    }
    return escaped;
}

QString MetricsText(const TServerList& servers, const TMetricsCycle& cycle)
{
    const TServerCounts counts = CountServers(servers);
    QString text;
    const auto gauge = [&text](const char* name, const char* help, const QString& value) {
        Family(text, name, "gauge", help);
        Sample(text, name, value);
    };
    const auto counter = [&text](const char* name, const char* help, quint64 value) {
        Family(text, name, "counter", help);
        Sample(text, name, QString::number(value));
    };
    gauge("vexmoor_servers", "Servers in the list.", QString::number(counts.Servers));
    gauge("vexmoor_servers_online", "Servers that answered in the last cycle.", QString::number(counts.Online));
    gauge("vexmoor_servers_offline", "Servers that did not answer in the last cycle.",
          QString::number(counts.Offline));
    gauge("vexmoor_servers_bad_host", "Servers whose host has no address.", QString::number(counts.BadHost));
    gauge("vexmoor_players", "Players on the servers that answered.", QString::number(counts.Players));

    // Each server once: the label set names it, and a repeated set would be
    // refused by a scraper.
    std::vector<std::pair<QString, const TServer*>> shown;
    QSet<QString> seen;
    for (const auto& server : servers) {
        const QString labels = QStringLiteral("{host=\"%1\",port=\"%2\"}")
                                   .arg(MetricsLabel(server->mHost))
                                   .arg(server->mPort);
        if (!seen.contains(labels)) {
            seen.insert(labels);
            shown.emplace_back(labels, server.get());
        }
    }
    const auto perServer = [&text, &shown](const char* name, const char* help, bool answered,
                                           const auto& value) {
        Family(text, name, "gauge", help);
        for (const auto& [labels, server] : shown) {
            if (!answered || server->mStatus == statusOnline)
                Sample(text, name, value(*server), labels);
        }
    };
    perServer("vexmoor_server_up", "1 when the server answered in the last cycle, else 0.", false,
              [](const TServer& server) { return QString::number(server.mStatus == statusOnline ? 1 : 0); });
    perServer("vexmoor_server_players", "Players on the server.", true,
              [](const TServer& server) { return QString::number(server.mPlays); });
    perServer("vexmoor_server_limit", "The server's player limit.", true,
              [](const TServer& server) { return QString::number(server.mLimit); });
    perServer("vexmoor_server_ping_seconds", "The server's ping time.", true,
              [](const TServer& server) { return Seconds(server.mPing); });

    gauge("vexmoor_cycle_start_time_seconds", "When the last cycle began, since the epoch.",
          Seconds(cycle.StartMs));
    gauge("vexmoor_cycle_duration_seconds", "How long the last cycle took up to its pages.",
          Seconds(cycle.DurationMs));
    counter("vexmoor_replies_late_total", "Replies that came after their server's turn had ended.",
            cycle.RepliesLate);
    counter("vexmoor_replies_missing_total", "Turns that ended without an answer.", cycle.RepliesMissing);
    gauge("vexmoor_pages_written", "Output files written in the last cycle.", QString::number(cycle.PagesWritten));
    gauge("vexmoor_pages_failed", "Output files that could not be written in the last cycle.",
          QString::number(cycle.PagesFailed));
    if (cycle.Hook) {
        counter("vexmoor_notifications_sent_total", "Chat notifications delivered.", cycle.HookSent);
        counter("vexmoor_notifications_failed_total", "Chat notifications tried and given up.", cycle.HookFailed);
        counter("vexmoor_notifications_dropped_total",
                "Chat notifications never tried: the queue was full, the address refused, no template.",
                cycle.HookDropped);
    }
    if (cycle.Store) {
        gauge("vexmoor_store_size_bytes", "The size of the store's files.", QString::number(cycle.StoreBytes));
        gauge("vexmoor_store_last_write_time_seconds", "When the store last took a cycle, since the epoch.",
              Seconds(cycle.StoreWrittenMs));
    }
    if (cycle.Master) {
        counter("vexmoor_master_dropped_total", "Datagrams to the master port dropped unread over its read limit.",
                cycle.MasterDropped);
        counter("vexmoor_master_refused_total", "Answers of the master port not sent for its budget or a full table of senders.",
                cycle.MasterRefused);
        counter("vexmoor_master_sent_bytes_total", "Bytes the master port's answers took, headers counted.",
                cycle.MasterSentBytes);
    }
    Family(text, "vexmoor_build_info", "gauge", "The program's version, as a label; always 1.");
    Sample(text, "vexmoor_build_info", QStringLiteral("1"),
           QStringLiteral("{version=\"%1\"}").arg(MetricsLabel(QStringLiteral(VEXMOOR_VERSION))));
    return text;
}
