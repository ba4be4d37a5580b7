#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

// A control of a window by its object name, among the window's own
// children; the test run stops when the window has no such control, so a
// renamed control shows as the name it lacks.
template <typename T = QObject> T* FindControl(const QObject& window, const QString& name)
{
    T* control = window.findChild<T*>(name, Qt::FindDirectChildrenOnly);
    if (!control)
        qFatal("The window has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    return control;
}
