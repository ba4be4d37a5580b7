#pragma once

#include <QString>
#include <QStringView>

#include <limits>
#include <optional>

// A player of a server's reply, and a best player: the name as shown, the
// score and the ping as numbers. Only the pages and feeds make text of it
// ("name: score / ping ms", PlayerText).
struct TPlayer
{
    QString Name;
    qint64 Score = 0; // as sent; one beyond 64 bits is held at the nearest end
    qint64 Ping = 0;  // ms, as sent, likewise

    // The score that sorts the players and keeps the best ones: a score
    // that does not fit 32 bits counts as 0, so such a player is listed
    // with the score as sent but never enters the best players.
    qint32 Rank() const
    {
        return Score >= std::numeric_limits<qint32>::min() && Score <= std::numeric_limits<qint32>::max()
                   ? qint32(Score)
                   : 0;
    }
    bool operator==(const TPlayer&) const = default;
};

// "name: score / ping ms", as the pages show a player.
QString PlayerText(const TPlayer& player);

// A number as the player pattern captures it (an optional minus sign and
// ASCII digits), held at the ends of 64 bits; any other text reads as 0.
qint64 SentNumber(QStringView digits);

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

// The parts of a player entry ("name: score / ping ms"), as stores of
// earlier versions kept the best players. The name is all before the last
// ": score / ping ms", so a name that holds such text itself still reads
// whole.
struct TPlayerEntry
{
    QString mName;
    QString mScore; // an optional minus sign and digits, as sent
    QString mPing;  // digits, as sent
};
std::optional<TPlayerEntry> ReadPlayerEntry(const QString& entry);
