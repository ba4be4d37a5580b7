#include "ui/EditForm.h"

#include <QCloseEvent>
#include <QShowEvent>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include "ui/Application.h"
#include "base/TextFile.h"
#include "base/TextUtil.h"
#include "pages/PageSettings.h"
#include "ui/Ask.h"
#include "ui/FormUtil.h"
#include "ui/Memo.h"

#include <stdexcept>

namespace {

const QString kNoFile = QStringLiteral("file.ext");
const QString kBusyNotice = QStringLiteral("Please wait until ping is finished");

std::runtime_error FileError(const QString& what, const QString& path, const QString& reason)
{
    return std::runtime_error(
        (what + QStringLiteral(" \"") + path + QStringLiteral("\": ") + reason).toStdString());
}

// The file as the editor shows it: every line break CR LF, one final line
// break dropped.
QString LoadTemplate(const QString& path)
{
    QString text = ReadUtf8File(path);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(u'\n', QStringLiteral("\r\n"));
    return TrimMemoEnd(text);
}

void WriteTemplate(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // Where no temporary file can be made beside it (a folder that is not
    // writable), the file itself is written.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(QStringLiteral("Cannot write file"), path, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(QStringLiteral("Cannot write file"), path, file.errorString());
}

} // namespace

TEditForm::TEditForm(QWidget* parent)
    : QWidget(parent), CodeLabel(new QLabel(QStringLiteral("Code: 0"), this)),
      CodeMemo(new TMemo(this)), SaveButton(new QPushButton(QStringLiteral("Save file"), this))
{
    CodeLabel->setObjectName(QStringLiteral("CodeLabel"));
    CodeMemo->setObjectName(QStringLiteral("CodeMemo"));
    SaveButton->setObjectName(QStringLiteral("SaveButton"));
    setWindowTitle(kNoFile);
    FormUtil::SetupDialogWindow(this, QSize(953, 696));

    FormUtil::SetupMemo(CodeMemo);
    CodeMemo->setTabChangesFocus(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 8);
    layout->setSpacing(4);
    layout->addWidget(CodeLabel);
    layout->addWidget(CodeMemo);
    layout->addWidget(SaveButton);

    connect(CodeMemo, &QPlainTextEdit::textChanged, this, &TEditForm::CodeMemoChange);
    connect(SaveButton, &QPushButton::clicked, this, Guarded([this] { SaveButtonClick(); }));
}

void TEditForm::OpenFile(const QString& path)
{
    // Read first: a file that cannot be loaded leaves the editor as it was.
    // The caption keeps the path as typed; a backslash separates folders.
    const QString text = LoadTemplate(LocalPathIn(mFolder, path));
    setWindowTitle(path);
    CodeMemo->setUpdatesEnabled(false);
    CodeMemo->setPlainText(text);
    CodeMemo->setUpdatesEnabled(true);
    mLoaded = text;
    mShown = Text();
}

void TEditForm::SetBusy(bool busy)
{
    mBusy = busy;
    CodeLabel->setEnabled(!busy);
    SaveButton->setEnabled(!busy);
    if (busy)
        CodeLabel->setText(kBusyNotice);
    else
        CodeMemoChange();
}

bool TEditForm::IsBusy() const
{
    return mBusy;
}

QString TEditForm::Text() const
{
    return FormUtil::MemoText(CodeMemo);
}

void TEditForm::SaveButtonClick()
{
    QString text = Text();
    if (text == mShown)
        text = mLoaded;
    WriteTemplate(LocalPathIn(mFolder, windowTitle()), text.toUtf8());
    mLoaded.clear();
    mShown.clear();
    CodeMemo->clear();
    setWindowTitle(kNoFile);
    hide();
    emit Finished();
}

void TEditForm::closeEvent(QCloseEvent* event)
{
    if (!Ask::YesNo(this, QStringLiteral("Really close without saving?"))) {
        event->ignore();
        return;
    }
    mLoaded.clear();
    mShown.clear();
    CodeMemo->clear();
    setWindowTitle(kNoFile);
    event->accept();
    emit Finished();
}

void TEditForm::showEvent(QShowEvent* event)
{
    if (!event->spontaneous())
        FormUtil::CentreOnScreen(this);
    QWidget::showEvent(event);
}

void TEditForm::CodeMemoChange()
{
    // Typing replaces the busy notice too; the label stays disabled then.
    CodeLabel->setText(QStringLiteral("Code: ") + QString::number(LineCount()));
}

int TEditForm::LineCount() const
{
    return FormUtil::MemoLineCount(CodeMemo);
}
