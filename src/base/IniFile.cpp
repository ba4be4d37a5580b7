#include "base/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "base/TextFile.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const QByteArray kBom("\xEF\xBB\xBF");
const QString kLineBreak = QStringLiteral("\r\n");

[[noreturn]] void Fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

QString ShownPath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Blanks here are the space and every control character, so a tab or a
// stray CR around a line does not become part of a name or value.
bool IsBlank(QChar ch)
{
    return ch.unicode() <= 32;
}

QString TrimBlanks(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && IsBlank(text.at(start)))
        ++start;
    while (end > start && IsBlank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start).toString();
}

// A value is one line of the file: every line break in it (CR LF, a lone CR,
// a lone LF) becomes one blank, so no caller can add lines, and so keys, to
// the file; the text around it is kept.
QString OneLine(const QString& text)
{
    if (!text.contains(u'\r') && !text.contains(u'\n'))
        return text;
    QString line = text;
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    line.replace(u'\r', u' ');
    line.replace(u'\n', u' ');
    return line;
}

bool SameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

int HexDigit(QChar ch)
{
    const char16_t c = ch.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

TIniFile TIniFile::FromText(const QString& text)
{
    TIniFile ini;
    qsizetype current = -1; // index of the section being read, -1 for none
    // Lines end at CR LF, LF or CR, so a file edited by hand on any system
    // reads the same; empty lines are skipped anyway.
    const QList<QStringView> lines = QStringView(text).split(u'\n');
    for (QStringView raw : lines) {
        for (QStringView part : raw.split(u'\r')) {
            const QString line = TrimBlanks(part);
            if (line.isEmpty() || line.startsWith(u';'))
                continue;
            if (line.size() >= 2 && line.startsWith(u'[') && line.endsWith(u']')) {
                const QString name = TrimBlanks(QStringView(line).mid(1, line.size() - 2));
                if (ini.FindSection(name)) {
                    // The lines under a repeated header are ignored.
                    current = -1;
                } else {
                    ini.mSections.append(TSection{name, {}});
                    current = ini.mSections.size() - 1;
                }
                continue;
            }
            if (current < 0)
                continue; // before the first section or under a repeated one
            QList<TKey>& keys = ini.mSections[current].mKeys;
            const qsizetype equals = line.indexOf(u'=');
            if (equals < 0)
                keys.append(TKey{line, QString()});
            else
                keys.append(TKey{TrimBlanks(QStringView(line).left(equals)),
                                 TrimBlanks(QStringView(line).mid(equals + 1))});
        }
    }
    return ini;
}

TIniFile TIniFile::Load(const QString& path)
{
    if (!QFileInfo::exists(path))
        return {};
    return FromText(ReadUtf8File(path));
}

QString TIniFile::ToText() const
{
    QString text;
    for (const TSection& section : mSections) {
        text += QStringLiteral("[") + section.mName + QStringLiteral("]") + kLineBreak;
        for (const TKey& key : section.mKeys)
            text += key.mName + QStringLiteral("=") + key.mValue + kLineBreak;
        text += kLineBreak;
    }
    return text;
}

QByteArray TIniFile::ToBytes() const
{
    return kBom + ToText().toUtf8();
}

void TIniFile::Save(const QString& path) const
{
    const QByteArray bytes = ToBytes();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        Fail(QStringLiteral("Cannot write file \"%1\": %2").arg(ShownPath(path), file.errorString()));
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        Fail(QStringLiteral("Cannot write file \"%1\": %2").arg(ShownPath(path), reason));
    }
    if (!file.commit())
        Fail(QStringLiteral("Cannot write file \"%1\": %2").arg(ShownPath(path), file.errorString()));
}

std::optional<QString> TIniFile::Value(const QString& section, const QString& key) const
{
    const TSection* found = FindSection(section);
    if (!found)
        return std::nullopt;
    for (const TKey& entry : found->mKeys) {
        if (SameName(entry.mName, key))
            return entry.mValue;
    }
    return std::nullopt;
}

QList<QPair<QString, QString>> TIniFile::Entries(const QString& section) const
{
    QList<QPair<QString, QString>> entries;
    if (const TSection* found = FindSection(section)) {
        for (const TKey& entry : found->mKeys)
            entries.append({entry.mName, entry.mValue});
    }
    return entries;
}

std::optional<qint32> TIniFile::IntegerValue(const QString& section, const QString& key) const
{
    const std::optional<QString> value = Value(section, key);
    if (!value)
        return std::nullopt;
    return ParseInteger(*value);
}

void TIniFile::SetValue(const QString& section, const QString& key, const QString& text)
{
    const QString value = OneLine(text);
    TSection* found = FindSection(section);
    if (!found) {
        mSections.append(TSection{section, {}});
        found = &mSections.last();
    }
    for (TKey& entry : found->mKeys) {
        if (SameName(entry.mName, key)) {
            entry = TKey{key, value};
            return;
        }
    }
    found->mKeys.append(TKey{key, value});
}

void TIniFile::SetInteger(const QString& section, const QString& key, qint32 value)
{
    SetValue(section, key, QString::number(value));
}

void TIniFile::SetBool(const QString& section, const QString& key, bool value)
{
    SetValue(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

std::optional<qint32> TIniFile::ParseInteger(const QString& text)
{
    QStringView rest(text);
    bool negative = false;
    if (rest.startsWith(u'-') || rest.startsWith(u'+')) {
        negative = rest.startsWith(u'-');
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.startsWith(u"0x", Qt::CaseInsensitive)) {
        base = 16;
        rest = rest.mid(2);
    } else if (rest.startsWith(u'$')) {
        base = 16;
        rest = rest.mid(1);
    }
    if (rest.isEmpty())
        return std::nullopt;
    // Accumulated in 64 bits and cut off just past the 32-bit range, so a long
    // run of digits cannot overflow.
    constexpr qint64 limit = qint64(1) << 31;
    qint64 magnitude = 0;
    for (QChar ch : rest) {
        const int digit = HexDigit(ch);
        if (digit < 0 || digit >= base)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            return std::nullopt;
    }
    const qint64 value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<qint32>::max() || value < std::numeric_limits<qint32>::min())
        return std::nullopt;
    return static_cast<qint32>(value);
}

const TIniFile::TSection* TIniFile::FindSection(const QString& name) const
{
    for (const TSection& section : mSections) {
        if (SameName(section.mName, name))
            return &section;
    }
    return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(const QString& name)
{
    return const_cast<TSection*>(std::as_const(*this).FindSection(name));
}
