#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// An INI text held in memory: its sections in file order, each with its keys
// in file order. Section and key names are matched without regard to letter
// case. Comments, lines before the first section and the lines under a
// repeated section header are not kept, so they do not survive a save.
class TIniFile
{
public:
    // Parses INI text whose byte-order mark has already been removed.
    static TIniFile FromText(const QString& text);

    // Reads a file as UTF-8 (the byte-order mark is optional). A file that does
    // not exist gives an empty INI. Throws std::runtime_error naming the file
    // when it exists but cannot be read or is not valid UTF-8.
    static TIniFile Load(const QString& path);

    // The whole INI as text: each section as its header, its keys and one
    // empty line; CR LF after every line.
    QString ToText() const;

    // ToText() as UTF-8 with a byte-order mark.
    QByteArray ToBytes() const;

    // Writes ToBytes() through a safe replacement, so a failed write leaves the
    // present file whole. Throws std::runtime_error naming the file.
    void Save(const QString& path) const;

    // Whether the file holds a section of that name.
    bool HasSection(const QString& section) const { return FindSection(section) != nullptr; }

    // The value of a key; nothing when the section or the key is missing.
    std::optional<QString> Value(const QString& section, const QString& key) const;

    // The keys of a section as written, in file order, a repeated key as
    // often as it comes; a line without "=" is a key with an empty value.
    QList<QPair<QString, QString>> Entries(const QString& section) const;

    // The value of a key as an integer; nothing when the key is missing or
    // its value is not a valid integer.
    std::optional<qint32> IntegerValue(const QString& section, const QString& key) const;

    // Replaces the value of a key or adds the key at the end of its section;
    // a missing section is added at the end of the file. A value is one line:
    // each line break in it (CR LF, CR or LF) is stored as one blank.
    void SetValue(const QString& section, const QString& key, const QString& value);
    void SetInteger(const QString& section, const QString& key, qint32 value);
    void SetBool(const QString& section, const QString& key, bool value);

    // A signed 32-bit integer: an optional sign, then decimal digits, or
    // hexadecimal digits after "0x" or "$". Nothing for any other text.
    static std::optional<qint32> ParseInteger(const QString& text);

private:
    struct TKey
    {
        QString mName;
        QString mValue;
    };
    struct TSection
    {
        QString mName;
        QList<TKey> mKeys;
    };

    const TSection* FindSection(const QString& name) const;
    TSection* FindSection(const QString& name);

    QList<TSection> mSections;
};
