#pragma once

#include <QByteArray>
#include <QString>

// File helpers for tests that work in temporary folders.
void WriteBytes(const QString& path, const QByteArray& bytes);
QByteArray ReadBytes(const QString& path);
