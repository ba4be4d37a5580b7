#pragma once

#include "poll/Server.h"

#include <QString>

// What a finished cycle gives the monitoring, besides its servers.
struct TMetricsCycle
{
    qint64 StartMs = 0;    // when the cycle began, ms since the epoch
    qint64 DurationMs = 0; // from its start to the moment its rows were made
    int PagesWritten = 0;  // output files written in the cycle
    int PagesFailed = 0;   // output files that could not be written
    quint64 RepliesLate = 0;    // replies that came after their turn had ended, since polling began
    quint64 RepliesMissing = 0; // turns that ended without an answer, since polling began
    bool Store = false;         // a store is in use; the two below mean something
    qint64 StoreBytes = 0;
    qint64 StoreWrittenMs = 0; // the last cycle it holds, ms since the epoch; 0: none yet
    bool Hook = false;          // chat notifications are on; the three below mean something
    quint64 HookSent = 0;       // posts delivered, since the program started
    quint64 HookFailed = 0;     // posts tried and given up
    quint64 HookDropped = 0;    // posts never tried (a full queue, a refusing address, no template)
    bool Master = false;       // the master port is open; the three below mean something
    quint64 MasterDropped = 0; // datagrams to it dropped unread, since it opened
    quint64 MasterRefused = 0; // answers not sent for its budget, since it opened
    quint64 MasterSentBytes = 0; // what its answers took, headers counted, since it opened
};

// The servers of a finished cycle and what the cycle did, in the text
// format of the Prometheus exposition (version 0.0.4), for a textfile
// collector: the totals the pages show, one series per server labelled by
// host and port (each server once, also when it is listed twice), the
// cycle's start and duration, the replies late and missing, the pages,
// the store, the chat notifications, and the build as vexmoor_build_info. Reads the servers as they stand before the pages reset their
// per-cycle fields.
QString MetricsText(const TServerList& servers, const TMetricsCycle& cycle);

// A label value of the format: backslash, double quote and line feed
// escaped.
QString MetricsLabel(QStringView text);
