#pragma once

#include <QRegularExpression>

// The five fixed text patterns, compiled once with the dot-all option.
struct TPatterns
{
    QRegularExpression mRegVer;  // short version: group 1
    QRegularExpression mRegPlay; // player line: 1 score, 2 ping, 3 name
    QRegularExpression mRegScor; // score inside a player entry: group 1
    QRegularExpression mRegMail; // e-mail address
    QRegularExpression mRegSite; // web address

    static const TPatterns& Get();
};
