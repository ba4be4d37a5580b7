#pragma once

#include <QString>
#include <QStringList>

// Every setting of the program as one plain value. A default-constructed
// TSettings holds the design values; the window copies the values into its
// controls at start-up and reads them back out for Save.
struct TSettings
{
    int Port = 29409;   // 1..65535
    int Ping = 5;       // minutes, 5..1440
    bool Error = false; // stop polling on an error
    QString ItemIn = QStringLiteral("item.html");
    QString MainIn = QStringLiteral("main.html");
    QString MainOut = QStringLiteral("servers.html");
    QString PageIn = QStringLiteral("page.html");
    QString PageOut = QStringLiteral("{host}.html");
    QString BadCode = QStringLiteral("unknown");
    QString Codes = QStringLiteral("flags\\{cclow}.png");
    QString BadMap = QStringLiteral("unknown");
    QString Preview = QStringLiteral("maps\\{map}.png");
    QString NA = QStringLiteral("N/A");
    QString Gray = QStringLiteral("class=\"gray\"");
    QString Online = QStringLiteral("Online");
    QString BadHost = QStringLiteral("Bad host");
    QString Offline = QStringLiteral("Offline");
    int Type = 1; // 0 "Plain", 1 "HTML", -1 no selection (treated as plain)
    QStringList Server = DefaultServers();
    QStringList GameURL = DefaultGames();
    QStringList MapURL = DefaultMaps();

    static QStringList DefaultServers(); // one public Quake II server
    static QStringList DefaultGames();   // eight lines: name "|" address
    static QStringList DefaultMaps();    // 39 lines: name " " address

    bool operator==(const TSettings&) const = default;
};

// "Vexmoor.ini" in the given directory.
QString SettingsFilePath(const QString& directory);

// Reads the settings file into settings. Keys that are missing or unusable
// keep the value that settings already holds. A file that does not exist is
// not an error. A file that cannot be read or is not valid UTF-8 changes
// nothing and returns false with a message naming the file in *error.
bool ReadSettings(const QString& path, TSettings& settings, QString* error = nullptr);

// Reads the present file, replaces or adds the program's keys and writes the
// whole file again through a safe replacement. Throws std::runtime_error with
// a message naming the file when the present file cannot be read or decoded
// (it is then left untouched) or the new one cannot be written.
void SaveSettings(const QString& path, const TSettings& settings);

// The list codec of the settings file: lines to one comma-separated value
// and back.
QString EncodeList(const QStringList& lines);
QStringList DecodeList(const QString& value);
