#include "base/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include "base/IniFile.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace {

const QString kSection = QStringLiteral("Vexmoor");

// The list codec treats the space and the control characters as blanks
// between lines; code 0 is not one of them.
bool IsListBlank(QChar ch)
{
    return ch.unicode() >= 1 && ch.unicode() <= 32;
}

bool NeedsQuotes(const QString& line)
{
    // The settings reader trims codes 0 to 32 around a value: a line that
    // starts or ends with one (a NUL included) keeps it only inside quotes.
    if (!line.isEmpty() && (line.front().unicode() <= 32 || line.back().unicode() <= 32))
        return true;
    return std::any_of(line.cbegin(), line.cend(), [](QChar ch) {
        const char16_t c = ch.unicode();
        return (c >= 1 && c <= 32) || c == u',' || c == u'"';
    });
}

// A value as reading the file takes it: nothing when the key is missing or
// its value is of no use to the setting.
std::optional<QVariant> ReadValue(const TIniFile& ini, const TSettingInfo& info)
{
    switch (info.Kind) {
    case TSettingKind::Integer:
    case TSettingKind::Combo:
        if (const auto number = ini.IntegerValue(kSection, info.Key))
            return QVariant(int(*number));
        return std::nullopt;
    case TSettingKind::Bool:
        if (const auto number = ini.IntegerValue(kSection, info.Key))
            return QVariant(*number != 0);
        return std::nullopt;
    case TSettingKind::Text:
        if (const auto value = ini.Value(kSection, info.Key))
            return QVariant(*value);
        return std::nullopt;
    case TSettingKind::List: {
        // An empty list value keeps the design lines, so an emptied list comes
        // back with its defaults at the next start.
        const auto value = ini.Value(kSection, info.Key);
        if (value && !value->isEmpty())
            return QVariant(DecodeList(*value));
        return std::nullopt;
    }
    }
    return std::nullopt;
}

void WriteValue(TIniFile& ini, const TSettingInfo& info, const TSettings& settings)
{
    const QVariant value = info.Value(settings);
    if (info.Optional && !ini.Value(kSection, info.Key) && value == info.Default())
        return;
    switch (info.Kind) {
    case TSettingKind::Integer:
    case TSettingKind::Combo:
        ini.SetInteger(kSection, info.Key, value.toInt());
        break;
    case TSettingKind::Bool:
        ini.SetBool(kSection, info.Key, value.toBool());
        break;
    case TSettingKind::Text:
        ini.SetValue(kSection, info.Key, value.toString());
        break;
    case TSettingKind::List:
        ini.SetValue(kSection, info.Key, EncodeList(value.toStringList()));
        break;
    }
}

TSettingInfo Setting(const char* key, TSettingKind kind, TSettingInfo::TField field)
{
    TSettingInfo info;
    info.Key = QString::fromLatin1(key);
    info.Kind = kind;
    info.Field = field;
    return info;
}

TSettingInfo Integer(const char* key, int TSettings::*field, int minimum, int maximum)
{
    TSettingInfo info = Setting(key, TSettingKind::Integer, field);
    info.Minimum = minimum;
    info.Maximum = maximum;
    return info;
}

TSettingInfo Text(const char* key, QString TSettings::*field)
{
    TSettingInfo info = Setting(key, TSettingKind::Text, field);
    info.Page = true;
    return info;
}

TSettingInfo List(const char* key, QStringList TSettings::*field, bool page)
{
    TSettingInfo info = Setting(key, TSettingKind::List, field);
    info.Page = page;
    return info;
}

TSettingInfo Combo(const char* key, int TSettings::*field, const QStringList& items)
{
    TSettingInfo info = Setting(key, TSettingKind::Combo, field);
    info.Maximum = int(items.size()) - 1;
    info.Items = items;
    info.Page = true;
    return info;
}

TSettingInfo Optional(TSettingInfo info)
{
    info.Optional = true;
    return info;
}

// A number whose few values have names: a choice in the window, still
// stored and held within its limits as a number.
TSettingInfo Named(TSettingInfo info, const QStringList& names)
{
    info.Items = names;
    return info;
}

} // namespace

QVariant TSettingInfo::Value(const TSettings& settings) const
{
    return std::visit([&settings](auto field) { return QVariant::fromValue(settings.*field); }, Field);
}

void TSettingInfo::CopyValue(const TSettings& from, TSettings& to) const
{
    std::visit([&from, &to](auto field) { to.*field = from.*field; }, Field);
}

void TSettingInfo::SetValue(TSettings& settings, const QVariant& value) const
{
    switch (Kind) {
    case TSettingKind::Integer:
        if (value.typeId() == QMetaType::Int)
            settings.*std::get<int TSettings::*>(Field) = std::clamp(value.toInt(), Minimum, Maximum);
        break;
    case TSettingKind::Combo:
        // Only the items exist; any other index selects none.
        if (value.typeId() == QMetaType::Int) {
            const int index = value.toInt();
            settings.*std::get<int TSettings::*>(Field) = (index >= Minimum && index <= Maximum) ? index : -1;
        }
        break;
    case TSettingKind::Bool:
        if (value.typeId() == QMetaType::Bool)
            settings.*std::get<bool TSettings::*>(Field) = value.toBool();
        break;
    case TSettingKind::Text:
        if (value.typeId() == QMetaType::QString)
            settings.*std::get<QString TSettings::*>(Field) = value.toString();
        break;
    case TSettingKind::List:
        if (value.typeId() == QMetaType::QStringList)
            settings.*std::get<QStringList TSettings::*>(Field) = value.toStringList();
        break;
    }
}

const QList<TSettingInfo>& SettingsTable()
{
    // The order of a save: a key new to the file is added at the end of its
    // section, so a file written from nothing lists the keys in this order.
    // Reading takes every key on its own, so its order does not matter.
    static const QList<TSettingInfo> table = {
        Integer("Port", &TSettings::Port, 1, 65535),
        Integer("Ping", &TSettings::Ping, 5, 1440),
        Setting("Error", TSettingKind::Bool, &TSettings::Error),
        Text("ItemIn", &TSettings::ItemIn),
        Text("MainIn", &TSettings::MainIn),
        Text("MainOut", &TSettings::MainOut),
        Text("PageIn", &TSettings::PageIn),
        Text("PageOut", &TSettings::PageOut),
        Text("BadCode", &TSettings::BadCode),
        Text("Codes", &TSettings::Codes),
        Text("BadMap", &TSettings::BadMap),
        Text("Preview", &TSettings::Preview),
        Text("NA", &TSettings::NA),
        Text("Gray", &TSettings::Gray),
        Text("Online", &TSettings::Online),
        Text("BadHost", &TSettings::BadHost),
        Text("Offline", &TSettings::Offline),
        List("Server", &TSettings::Server, false),
        List("GameURL", &TSettings::GameURL, true),
        List("MapURL", &TSettings::MapURL, true),
        Combo("Type", &TSettings::Type, {QStringLiteral("Plain"), QStringLiteral("HTML")}),
        // Not one of the window's controls; older files do not hold it.
        Optional(Integer("Parallel", &TSettings::Parallel, 1, 256)),
        // Seconds a stage of a server's turn waits; older files do not hold it.
        Optional(Integer("Timeout", &TSettings::Timeout, 1, 30)),
        Named(Optional(Integer("Charset", &TSettings::Charset, 0, 1)),
              {QStringLiteral("Western code page"), QStringLiteral("As the game shows it")}),
        // Read when a cycle's pages are written, but not a page setting: the
        // feed is written beside the pages, not filled from the templates.
        Optional(Setting("JsonOut", TSettingKind::Text, &TSettings::JsonOut)),
        Optional(Setting("State", TSettingKind::Text, &TSettings::State)),
        // Written like the JSON feed; older files do not hold it.
        Optional(Setting("LightOut", TSettingKind::Text, &TSettings::LightOut)),
        // The results window's place and size, kept only once it was moved
        // or resized.
        Optional(Integer("ResultsLeft", &TSettings::ResultsLeft, TSettings::NoPlace, 32767)),
        Optional(Integer("ResultsTop", &TSettings::ResultsTop, TSettings::NoPlace, 32767)),
        Optional(Integer("ResultsWidth", &TSettings::ResultsWidth, 200, 10000)),
        Optional(Integer("ResultsHeight", &TSettings::ResultsHeight, 150, 10000)),
        // The window starts polling when it opens; older files do not hold it.
        Optional(Setting("AutoStart", TSettingKind::Bool, &TSettings::AutoStart)),
        // Written beside the pages after every cycle, not filled from them.
        Optional(Setting("MetricsOut", TSettingKind::Text, &TSettings::MetricsOut)),
        // Chat notifications, read when a cycle ends.
        Optional(Setting("HookUrl", TSettingKind::Text, &TSettings::HookUrl)),
        Optional(Setting("HookIn", TSettingKind::Text, &TSettings::HookIn)),
        Optional(Setting("HookEvents", TSettingKind::Text, &TSettings::HookEvents)),
        Optional(Integer("HookPlayers", &TSettings::HookPlayers, 0, 1024)),
        Optional(Integer("HookQuiet", &TSettings::HookQuiet, 0, 1440)),
        Optional(List("HookWatch", &TSettings::HookWatch, false)),
        Optional(Setting("HookBoard", TSettingKind::Text, &TSettings::HookBoard)),
        // Servers found beyond the listed ones: master servers asked, the
        // addresses never polled, their limit, and the port on which this
        // program is a master itself.
        Optional(List("Masters", &TSettings::Masters, false)),
        Optional(List("Exclude", &TSettings::Exclude, false)),
        Optional(Integer("MaxServers", &TSettings::MaxServers, 1, 100000)),
        Optional(Integer("MasterPort", &TSettings::MasterPort, 0, 65535)),
        Optional(Integer("MasterBudget", &TSettings::MasterBudget, 1024, 1 << 30)),
        // Written beside the feeds after every cycle; older files do not hold it.
        Optional(Setting("ClientList", TSettingKind::Text, &TSettings::ClientList)),
        Optional(Setting("PlayersOut", TSettingKind::Text, &TSettings::PlayersOut)),
    };
    return table;
}

const TSettingInfo* FindSetting(const QString& key)
{
    for (const TSettingInfo& info : SettingsTable()) {
        if (info.Key.compare(key, Qt::CaseInsensitive) == 0)
            return &info;
    }
    return nullptr;
}

QStringList TSettings::DefaultServers()
{
    return {QStringLiteral("tastyspleen.net")};
}

QStringList TSettings::DefaultGames()
{
    return {
        QStringLiteral("baseq2|https://en.wikipedia.org/wiki/Quake_II"),
        QStringLiteral("3zb2|https://github.com/yquake2/3zb2"),
        QStringLiteral("opentdm|https://github.com/opentdm/opentdm"),
        QStringLiteral("openffa|https://github.com/skullernet/openffa"),
        QStringLiteral("osp tourney dm|https://www.orangesmoothie.org/tourney/index.html"),
        QStringLiteral("action|https://github.com/actionquake/aq2-tng"),
        QStringLiteral("gtv|https://github.com/skullernet/q2pro"),
        QStringLiteral("lithium|https://quake.fandom.com/wiki/Special:Search?query=lithium"),
    };
}

QStringList TSettings::DefaultMaps()
{
    QStringList names;
    for (int i = 1; i <= 8; ++i)
        names << QStringLiteral("q2dm%1").arg(i);
    for (int i = 1; i <= 8; ++i)
        names << QStringLiteral("q2ctf%1").arg(i);
    for (int i = 1; i <= 14; ++i)
        names << QStringLiteral("rdm%1").arg(i);
    for (int i = 1; i <= 7; ++i)
        names << QStringLiteral("xdm%1").arg(i);
    names << QStringLiteral("city64") << QStringLiteral("sewer64");

    QStringList lines;
    for (const QString& name : names)
        lines << name + QStringLiteral(" https://quake.fandom.com/wiki/Special:Search?query=") + name;
    return lines;
}

QString SettingsFilePath(const QString& directory)
{
    return QDir(directory).filePath(QStringLiteral("Vexmoor.ini"));
}

namespace {

// What reading does not take as written, one line each: a number held
// within its limits or not read at all, and servers listed one a line
// under "Server=", as the window's box shows them, where only the first
// line is the Server value.
QStringList ReadingNotes(const TIniFile& ini, const TSettings& before, const QString& path)
{
    QStringList notes;
    const QString file = QDir::toNativeSeparators(path);
    for (const TSettingInfo& info : SettingsTable()) {
        if (info.Kind != TSettingKind::Integer && info.Kind != TSettingKind::Bool)
            continue;
        const std::optional<QString> text = ini.Value(kSection, info.Key);
        if (!text)
            continue;
        const std::optional<qint32> number = TIniFile::ParseInteger(*text);
        if (!number) {
            notes << QStringLiteral("%1 in %2 is \"%3\", not a number: %4 is used")
                         .arg(info.Key, file, *text, info.Value(before).toString());
        } else if (info.Kind == TSettingKind::Integer && (*number < info.Minimum || *number > info.Maximum)) {
            notes << QStringLiteral("%1 in %2 is %3, outside %4 to %5: %6 is used")
                         .arg(info.Key, file, *text)
                         .arg(info.Minimum)
                         .arg(info.Maximum)
                         .arg(std::clamp(*number, info.Minimum, info.Maximum));
        }
    }

    // A key given more than once: the first one is read, the others are
    // not, which an appended line would never show by itself. The Server
    // key is told below, as servers listed one a line.
    QList<const TSettingInfo*> repeated;
    QHash<const TSettingInfo*, QStringList> values;
    for (const auto& [key, value] : ini.Entries(kSection)) {
        const TSettingInfo* info = FindSetting(key);
        if (!info || info->Key == u"Server")
            continue;
        QStringList& given = values[info];
        given << value;
        if (given.size() == 2)
            repeated << info;
    }
    for (const TSettingInfo* info : std::as_const(repeated)) {
        const QStringList& given = values[info];
        // A webhook's address holds its token: its values are never told.
        if (info->Key == u"HookUrl") {
            notes << QStringLiteral("%1 is given %2 times in %3: the first is used, %4 ignored")
                         .arg(info->Key)
                         .arg(given.size())
                         .arg(file, given.size() == 2 ? QStringLiteral("the other is")
                                                      : QStringLiteral("the others are"));
            continue;
        }
        QStringList ignored;
        for (qsizetype i = 1; i < given.size(); ++i)
            ignored << u'"' + given[i] + u'"';
        notes << QStringLiteral("%1 is given %2 times in %3: \"%4\" is used, %5 %6 ignored")
                     .arg(info->Key)
                     .arg(given.size())
                     .arg(file, given.first(), ignored.join(QStringLiteral(", ")),
                          ignored.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    }

    int more = 0; // Server keys after the first, and bare lines under one
    bool seen = false;
    bool under = false;
    for (const auto& [key, value] : ini.Entries(kSection)) {
        if (key.compare(QLatin1String("Server"), Qt::CaseInsensitive) == 0) {
            more += seen ? 1 : 0;
            seen = under = true;
        } else if (under && value.isEmpty() && !FindSetting(key)) {
            ++more;
        } else {
            under = false;
        }
    }
    if (more > 0)
        notes << QStringLiteral("Server in %1 goes on over %2 more lines, which are not read: list every server "
                                "on the one Server line, separated by commas (Server=a.example,b.example:27911)")
                     .arg(file)
                     .arg(more);
    return notes;
}

} // namespace

bool ReadSettings(const QString& path, TSettings& settings, QString* error, QStringList* notes)
{
    TIniFile ini;
    try {
        // The whole file is read and decoded before any key is applied, so a
        // bad file changes nothing.
        ini = TIniFile::Load(path);
    } catch (const std::runtime_error& failure) {
        if (error)
            *error = QString::fromUtf8(failure.what());
        return false;
    }
    if (notes)
        *notes = ReadingNotes(ini, settings, path);
    for (const TSettingInfo& info : SettingsTable()) {
        if (const auto value = ReadValue(ini, info))
            info.SetValue(settings, *value);
    }
    // An empty Server list is the operator's own choice where the servers
    // come from masters or announce themselves: no design line then, which
    // would poll a public server nobody named.
    const std::optional<QString> servers = ini.Value(kSection, QStringLiteral("Server"));
    if (servers && DecodeList(*servers).isEmpty() &&
        (!settings.Masters.isEmpty() || settings.MasterPort != 0))
        settings.Server.clear();
    return true;
}

QString ListedServersProblem(const QString& path)
{
    const QString file = QDir::toNativeSeparators(path);
    if (!QFileInfo(path).isFile())
        return QStringLiteral("Cannot read the settings file %1: no such file").arg(file);
    TIniFile ini;
    try {
        ini = TIniFile::Load(path);
    } catch (const std::runtime_error& failure) {
        return QString::fromUtf8(failure.what());
    }
    if (!ini.HasSection(QStringLiteral("Vexmoor")))
        return QStringLiteral("The settings file %1 has no [Vexmoor] section").arg(file);
    const std::optional<QString> servers = ini.Value(QStringLiteral("Vexmoor"), QStringLiteral("Server"));
    if (!servers)
        return QStringLiteral("The settings file %1 has no Server list").arg(file);
    if (!servers->isEmpty())
        return {};
    // An empty list is the operator's own choice where the servers come
    // from masters or announce themselves to this program: read as the
    // program reads it, so that both agree on what "names" means.
    TSettings read;
    if (!ReadSettings(path, read) || (read.Masters.isEmpty() && read.MasterPort == 0))
        return QStringLiteral("The Server list of %1 is empty and it names no Masters or MasterPort").arg(file);
    return {};
}

void SaveSettings(const QString& path, const TSettings& settings)
{
    // Reading first keeps other sections and unknown keys, and a file that
    // cannot be read or decoded throws here, before anything is written.
    TIniFile ini = TIniFile::Load(path);
    for (const TSettingInfo& info : SettingsTable())
        WriteValue(ini, info, settings);
    ini.Save(path);
}

QString EncodeList(const QStringList& lines)
{
    if (lines.isEmpty())
        return {};
    // A lone empty line needs a mark of its own: an empty value means no lines.
    if (lines.size() == 1 && lines.first().isEmpty())
        return QStringLiteral("\"\"");
    QStringList parts;
    parts.reserve(lines.size());
    for (const QString& line : lines) {
        if (NeedsQuotes(line)) {
            QString quoted = line;
            quoted.replace(u'"', QStringLiteral("\"\""));
            parts << u'"' + quoted + u'"';
        } else {
            parts << line;
        }
    }
    return parts.join(u',');
}

QStringList DecodeList(const QString& value)
{
    QStringList lines;
    const qsizetype size = value.size();
    qsizetype pos = 0;
    const auto skipBlanks = [&] {
        while (pos < size && IsListBlank(value.at(pos)))
            ++pos;
    };

    skipBlanks();
    while (pos < size) {
        QString line;
        if (value.at(pos) == u'"') {
            ++pos;
            while (pos < size) {
                if (value.at(pos) == u'"') {
                    if (pos + 1 < size && value.at(pos + 1) == u'"') {
                        line += u'"';
                        pos += 2;
                        continue;
                    }
                    ++pos; // the closing quote
                    break;
                }
                line += value.at(pos++);
            }
        } else {
            const qsizetype start = pos;
            while (pos < size && value.at(pos) != u',' && !IsListBlank(value.at(pos)))
                ++pos;
            line = value.mid(start, pos - start);
        }
        lines << line;

        skipBlanks();
        if (pos < size && value.at(pos) == u',') {
            // A comma that ends the value still ends a line: the empty one after it.
            if (pos == size - 1)
                lines << QString();
            ++pos;
            skipBlanks();
        }
    }
    return lines;
}
