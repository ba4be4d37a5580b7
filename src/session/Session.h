#pragma once

#include "base/Settings.h"
#include "pages/Country.h"
#include "poll/Poller.h"

#include <QDateTime>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

// What one finished cycle did, for a view's summary line.
struct TCycleSummary
{
    int Servers = 0; // servers polled
    int Online = 0;
    int Offline = 0;
    int BadHost = 0;
    qint64 Players = 0; // players on the servers that answered
    qint64 PageMs = 0;  // milliseconds spent writing the pages

    bool operator==(const TCycleSummary&) const = default;
};
Q_DECLARE_METATYPE(TCycleSummary)

// "3 servers, 2 online, 1 offline, 0 bad host, 5 players, pages written in 4 ms"
QString SummaryText(const TCycleSummary& summary);

// The running state of the program: the settings value, the poll cycle and
// the country database. The window and the headless program are views of
// it: they write the settings value (a change takes effect at its next use,
// as the poll cycle reads it at every tick and every page build) and show
// what it signals. It never reaches into a view.
class TSession : public QObject
{
    Q_OBJECT

public:
    // The settings file "Vexmoor.ini" and the country database beside the
    // executable.
    explicit TSession(QObject* parent = nullptr);
    // The given settings file; the country database lies in its folder.
    explicit TSession(const QString& settingsPath, QObject* parent = nullptr);
    ~TSession() override;

    QString SettingsPath() const { return mSettingsPath; }
    QString DatabasePath() const; // "GeoLite2-Country.mmdb" beside the settings file

    // Reads the settings file onto the design values. A missing file gives
    // the design values. A file that cannot be read or decoded changes
    // nothing (and is never overwritten by Save): returns its error text,
    // else an empty text. Emits SettingsLoaded on success.
    QString Load();
    // Writes the settings file; throws std::runtime_error naming the file.
    void Save() const;

    const TSettings& Settings() const { return mSettings; }
    // For a view that writes one field whenever its control changes.
    TSettings& Settings() { return mSettings; }
    void SetSettings(const TSettings& settings) { mSettings = settings; }
    // One setting through the table, held within its limits.
    void SetValue(const TSettingInfo& setting, const QVariant& value) { setting.SetValue(mSettings, value); }

    // A missing database is no error: false with an empty text. A file that
    // is not a MaxMind DB: false with its error text. Lookups stay off then.
    bool OpenCountryDb(QString* error = nullptr);
    void CloseCountryDb();
    bool CountryDbOpen() const { return mCountry.IsOpen(); }

    // Builds the server list from the Server lines and opens the listener on
    // the Port setting. ListenFailed has logged "Listen error: ".
    TPoller::TStartResult Start();
    // Stops as the Stop button does: a cycle in progress writes no pages.
    void Stop();
    bool IsPolling() const { return mPoller.IsActive(); }
    bool InCycle() const { return mPoller.Work() != -1; }

    // Seams: the local clock of the cycle and the pages, the listener's bind
    // address (default: the first non-loopback IPv4 address, else 0.0.0.0).
    void SetClock(std::function<QDateTime()> now);
    void SetBindAddress(const QHostAddress& address) { mPoller.SetBindAddress(address); }
    TPoller& Poller() { return mPoller; }
    const TPoller& Poller() const { return mPoller; }

signals:
    void Panel0Changed(const QString& text);     // "Idle", "Next: N sec"
    void Panel1Changed(const QString& text);     // "k / n"
    void TrayHintChanged(const QString& panel0); // the tray hint's second line
    void CycleStarted();                         // lock the page settings
    void CycleEnded();                           // unlock them (also after a stop)
    void LogLine(const QString& message);        // without the time stamp
    void StopRequested();                        // a listener error with "Error" ticked
    void GeneralError(const QString& message);   // a tick failed
    void CycleSummary(const TCycleSummary& summary); // after CycleEnded of a finished cycle
    void SettingsLoaded();
    void TurnEnded(int index);

private:
    void Init();
    QDateTime BuildCyclePages(TServerList& servers);

    QString mSettingsPath;
    TSettings mSettings;
    TCountryDb mCountry;
    std::function<QDateTime()> mClock;
    TPoller mPoller;
    TCycleSummary mPending;
    bool mHasPending = false;
};
