#pragma once

#include <QWidget>

#include "ui/Memo.h"

class QLabel;
class QPushButton;

// The template editor: one template file at a time, identified by the
// window's caption ("file.ext" when none is loaded).
class TEditForm : public QWidget
{
    Q_OBJECT

public:
    explicit TEditForm(QWidget* parent = nullptr);

    // Loads the file (byte-order mark skipped, line breaks made CR LF, one
    // final line break dropped) and sets the caption to path. Throws
    // std::runtime_error naming the file when it cannot be read or decoded;
    // the editor then stays as it was. Does not show the window.
    void OpenFile(const QString& path);
    // The folder that a relative path is taken from, as the pages take it:
    // the settings file's. Empty: the working directory.
    void SetFolder(const QString& folder) { mFolder = folder; }
    // The busy state while a poll cycle runs: saving is blocked and the code
    // label shows "Please wait until ping is finished".
    void SetBusy(bool busy);
    bool IsBusy() const;
    // The text as shown, with CR LF line breaks.
    QString Text() const;

    // Writes the text to the file of the caption (UTF-8, no byte-order
    // mark), then empties and hides the editor. Throws std::runtime_error
    // when the file cannot be written; the editor then stays open.
    void SaveButtonClick();

signals:
    // The editor has closed (saved, or closed without saving after Yes);
    // the main window enables itself again.
    void Finished();

protected:
    void closeEvent(QCloseEvent* event) override; // "Really close without saving?"
    void showEvent(QShowEvent* event) override;

private:
    void CodeMemoChange();
    int LineCount() const;

    // The controls; tests find them by these names as object names.
    QLabel* CodeLabel;
    TMemo* CodeMemo;
    QPushButton* SaveButton;

    bool mBusy = false;
    // The text as loaded, and as the text field gave it back right after.
    // While the field still gives the same, the loaded text is saved: the
    // field takes some characters (U+2029, U+FDD0, U+FDD1) as breaks of its
    // own and would give them back as CR LF.
    QString mLoaded;
    QString mFolder;
    QString mShown;
};
