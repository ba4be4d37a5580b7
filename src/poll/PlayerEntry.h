#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// Player entries of a server's player list and best players read
// "name: score / ping ms". Polling reads their scores to keep the best
// players, page generation to sort them.

// A score as the player pattern captures it (an optional minus sign and
// ASCII digits); one that does not fit 32 bits, or any other text, reads
// as 0.
qint32 ScoreValue(QStringView score);

// The score of a player entry as the entry-score pattern reads it, or
// nothing when the pattern does not match the entry.
std::optional<qint32> EntryScore(const QString& entry);

// A player line of a print reply: score, a blank, ping, a blank, the name in
// double quotes. The parts are views into the line.
struct TPlayerLine
{
    QStringView mScore; // an optional minus sign and digits
    QStringView mPing;  // digits
    QStringView mName;  // from the first quote after the ping to the last one
};

// The parts of a player line as the player pattern reads them, or nothing
// when the pattern does not match the line.
std::optional<TPlayerLine> PlayerLine(QStringView line);

// The parts of a player entry ("name: score / ping ms"). The name is all
// before the last ": score / ping ms", so a name that holds such text itself
// still reads whole.
struct TPlayerEntry
{
    QString mName;
    QString mScore; // an optional minus sign and digits, as sent
    QString mPing;  // digits, as sent
};
std::optional<TPlayerEntry> ReadPlayerEntry(const QString& entry);
