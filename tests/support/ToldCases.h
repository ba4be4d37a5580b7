#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Settings that a program cannot take as written, and the log lines it
// gives for them: one table for the window and the headless program.
struct TToldCase
{
    const char* Name;
    // The Server lines; "GOOD" stands for a server on 127.0.0.1 that answers.
    QStringList Servers;
    // Lines of [Vexmoor] written right after the Server line.
    QByteArray After;
    // Texts that the log holds exactly once each; "FILE" stands for the
    // settings file's path.
    QStringList Told;
    // Whether polling starts.
    bool Starts = true;
};

const QList<TToldCase>& ToldCases();

// The Server list of a case with "GOOD" as 127.0.0.1:port.
QStringList ToldServers(const TToldCase& told, quint16 port);
