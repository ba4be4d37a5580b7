#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <variant>

// Every setting of the program as one plain value. A default-constructed
// TSettings holds the design values; the limits of each number are in the
// settings table (SettingsTable), and only there. The session owns one; the
// window writes a field whenever its control changes, and the poll cycle and
// the pages read them at their next use.
struct TSettings
{
    int Port = 29409;
    int Ping = 5;       // minutes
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
    int Type = 1; // 0 "Plain", 1 "HTML", -1 no selection (pages escape as HTML)
    QStringList Server = DefaultServers();
    QStringList GameURL = DefaultGames();
    QStringList MapURL = DefaultMaps();
    int Parallel = 1; // servers in their turn at once
    int Timeout = 30; // seconds a stage of a turn waits (lookup, ack, print reply)
    // How replies are read: 0 the Western Windows code page; 1 the game's
    // own characters (high-bit bytes drawn as their low twins, the console
    // font's special glyphs as look-alikes), UTF-8 when a reply is valid
    // UTF-8 with at least one multi-byte sequence.
    int Charset = 0;
    // The JSON feed written after every cycle; empty: none.
    QString JsonOut;
    // The store that keeps what the pages show across restarts: a file name,
    // relative to the settings file's folder; empty keeps nothing.
    QString State;
    // The light feed for the list page's live updates, written after every
    // cycle beside the JSON feed; empty: none.
    QString LightOut;
    // The results window's place and size; a left or top of NoPlace leaves
    // the place to the window (centred on the screen).
    static constexpr int NoPlace = -32768;
    int ResultsLeft = NoPlace;
    int ResultsTop = NoPlace;
    int ResultsWidth = 760;
    int ResultsHeight = 480;
    // The window starts polling as soon as it opens, so a desktop that
    // restarts does not leave the pages stale.
    bool AutoStart = false;
    // The metrics of every cycle in the Prometheus text format, for a
    // textfile collector; empty: none.
    QString MetricsOut;
    // Chat notifications: where they are posted (https, or http to a
    // loopback address; its path is a secret and never shown); the template
    // whose filled text is the body (JSON-escaped values when its name ends
    // in ".json"); the events that post, comma-separated; the player count
    // that counts as filling up (0: the server's own limit).
    QString HookUrl;
    QString HookIn;
    QString HookEvents = QStringLiteral("online,offline,full,map");
    int HookPlayers = 0;
    // A server's online and offline posts come at most once in this many
    // minutes (0: each as it happens); what happened meanwhile goes into
    // the next one.
    int HookQuiet = 10;
    // Players watched for: a "player" event when one of these names comes
    // onto a server, matched as the list page's search matches (case and
    // accents aside, "*" for any run of characters).
    QStringList HookWatch;
    // The template of a live status message kept up to date in the chat
    // by editing it (one per HookUrl, its id kept in the store); empty:
    // none.
    QString HookBoard;
    // Master servers asked for their server lists at each cycle's start, as
    // host[:port] (port 27900 when none is given); empty asks none.
    QStringList Masters;
    // Addresses or address:port never polled when a master or a heartbeat
    // names them.
    QStringList Exclude;
    int MaxServers = 5000; // the most servers masters and heartbeats may add
    int MasterPort = 0;    // the UDP port on which this program is a master; 0 off
    // Bytes a second (headers counted) that all answers on MasterPort share.
    int MasterBudget = 65536;
    // The servers that answered in the last cycle for game clients' server
    // browsers: a plain list (one ip:port a line) in this file and the
    // 6-byte binary form beside it (BinaryListName); empty: none.
    QString ClientList;
    // The players feed for the players page: every player seen in the last
    // 30 days (from the store) and where; empty: none.
    QString PlayersOut;

    static QStringList DefaultServers(); // one public Quake II server
    static QStringList DefaultGames();   // eight lines: name "|" address
    static QStringList DefaultMaps();    // 39 lines: name " " address

    bool operator==(const TSettings&) const = default;
};

// What kind of value a setting holds, and so how it is read and written.
enum class TSettingKind {
    Integer, // decimal; a stored value outside the limits is clamped to them
    Bool,    // "1" or "0"; any integer other than 0 reads as true
    Text,    // taken as it stands; present and empty empties it
    List,    // lines in one value (EncodeList); an empty value keeps the lines held
    Combo,   // the index of an item, 0..Maximum; any other index selects none (-1)
};

// One setting: its key in the settings file, where its value lives in
// TSettings, and its limits. Reading, saving, the page settings and the
// window's controls all walk the one table of these.
struct TSettingInfo
{
    using TField = std::variant<int TSettings::*, bool TSettings::*, QString TSettings::*, QStringList TSettings::*>;

    QString Key;
    TSettingKind Kind = TSettingKind::Text;
    TField Field;
    int Minimum = 0; // Integer: the limits; Combo: 0 and the last item's index
    int Maximum = 0;
    // Read by page generation: the window locks its control during a cycle.
    bool Page = false;
    // Written only when the file already holds the key or the value differs
    // from the default, so a file written from the design values keeps the
    // keys it always had.
    bool Optional = false;
    // Combo: the captions of the items, by index. Integer: when given, the
    // names of its values from Minimum on, shown as a choice.
    QStringList Items = {};

    // The value as a QVariant of int, bool, QString or QStringList.
    QVariant Value(const TSettings& settings) const;
    // Stores a value of the setting's type, held within its limits as
    // reading the file holds it. A value of another type is ignored.
    void SetValue(TSettings& settings, const QVariant& value) const;
    // The design value.
    QVariant Default() const { return Value(TSettings{}); }
    // The value of from, as it is, into to.
    void CopyValue(const TSettings& from, TSettings& to) const;
};

// Every setting in the order a save writes them.
const QList<TSettingInfo>& SettingsTable();
// The entry of a key (matched without regard to letter case), or nullptr.
const TSettingInfo* FindSetting(const QString& key);

// "Vexmoor.ini" in the given directory.
QString SettingsFilePath(const QString& directory);

// Reads the settings file into settings. Keys that are missing or unusable
// keep the value that settings already holds. A file that does not exist is
// not an error. A file that cannot be read or is not valid UTF-8 changes
// nothing and returns false with a message naming the file in *error.
// *notes gets one line for each value that is not used as written: a number
// outside its limits (key, the value read, the value used), a number that
// is no number, a key given more than once (the first is used), and a
// Server list written on several lines.
bool ReadSettings(const QString& path, TSettings& settings, QString* error = nullptr,
                  QStringList* notes = nullptr);

// Why a settings file gives no server list of its own, or an empty text
// when it does: the file is missing or unreadable, has no "Vexmoor"
// section, or its Server key is missing, or empty ("Server=" included)
// while the file names no Masters to ask and no MasterPort to listen on.
// ReadSettings keeps the design server line in those cases (an empty list
// with Masters or MasterPort reads as no line at all); a program that must
// poll only what the operator listed asks this first.
QString ListedServersProblem(const QString& path);

// Reads the present file, replaces or adds the program's keys and writes the
// whole file again through a safe replacement. Throws std::runtime_error with
// a message naming the file when the present file cannot be read or decoded
// (it is then left untouched) or the new one cannot be written.
void SaveSettings(const QString& path, const TSettings& settings);

// The list codec of the settings file: lines to one comma-separated value
// and back.
QString EncodeList(const QStringList& lines);
QStringList DecodeList(const QString& value);
