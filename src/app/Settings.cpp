#include "app/Settings.h"

#include <QDir>

#include "app/IniFile.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString kSection = QStringLiteral("Vexmoor");

struct TTextKey
{
    const char* mName;
    QString TSettings::*mField;
};

// The text keys in the order they are read and saved.
const TTextKey kTextKeys[] = {
    {"ItemIn", &TSettings::ItemIn},   {"MainIn", &TSettings::MainIn},   {"MainOut", &TSettings::MainOut},
    {"PageIn", &TSettings::PageIn},   {"PageOut", &TSettings::PageOut}, {"BadCode", &TSettings::BadCode},
    {"Codes", &TSettings::Codes},     {"BadMap", &TSettings::BadMap},   {"Preview", &TSettings::Preview},
    {"NA", &TSettings::NA},           {"Gray", &TSettings::Gray},       {"Online", &TSettings::Online},
    {"BadHost", &TSettings::BadHost}, {"Offline", &TSettings::Offline},
};

struct TListKey
{
    const char* mName;
    QStringList TSettings::*mField;
};

const TListKey kListKeys[] = {
    {"Server", &TSettings::Server},
    {"GameURL", &TSettings::GameURL},
    {"MapURL", &TSettings::MapURL},
};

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

void Apply(const TIniFile& ini, TSettings& settings)
{
    if (const auto port = ini.IntegerValue(kSection, QStringLiteral("Port")))
        settings.Port = std::clamp(*port, 1, 65535);
    if (const auto ping = ini.IntegerValue(kSection, QStringLiteral("Ping")))
        settings.Ping = std::clamp(*ping, 5, 1440);
    if (const auto error = ini.IntegerValue(kSection, QStringLiteral("Error")))
        settings.Error = *error != 0;
    for (const TTextKey& key : kTextKeys) {
        if (const auto value = ini.Value(kSection, QString::fromLatin1(key.mName)))
            settings.*key.mField = *value;
    }
    // Only the items 0 "Plain" and 1 "HTML" exist; any other index selects none.
    if (const auto type = ini.IntegerValue(kSection, QStringLiteral("Type")))
        settings.Type = (*type == 0 || *type == 1) ? *type : -1;
    // An empty list value keeps the design lines, so an emptied list comes back
    // with its defaults at the next start.
    for (const TListKey& key : kListKeys) {
        const auto value = ini.Value(kSection, QString::fromLatin1(key.mName));
        if (value && !value->isEmpty())
            settings.*key.mField = DecodeList(*value);
    }
}

} // namespace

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

bool ReadSettings(const QString& path, TSettings& settings, QString* error)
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
    Apply(ini, settings);
    return true;
}

void SaveSettings(const QString& path, const TSettings& settings)
{
    // Reading first keeps other sections and unknown keys, and a file that
    // cannot be read or decoded throws here, before anything is written.
    TIniFile ini = TIniFile::Load(path);
    ini.SetInteger(kSection, QStringLiteral("Port"), settings.Port);
    ini.SetInteger(kSection, QStringLiteral("Ping"), settings.Ping);
    ini.SetBool(kSection, QStringLiteral("Error"), settings.Error);
    for (const TTextKey& key : kTextKeys)
        ini.SetValue(kSection, QString::fromLatin1(key.mName), settings.*key.mField);
    for (const TListKey& key : kListKeys)
        ini.SetValue(kSection, QString::fromLatin1(key.mName), EncodeList(settings.*key.mField));
    ini.SetInteger(kSection, QStringLiteral("Type"), settings.Type);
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
