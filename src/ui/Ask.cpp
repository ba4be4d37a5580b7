#include "ui/Ask.h"

#include <QMessageBox>

#include <optional>

namespace {

std::optional<bool> sNextAnswer;
QString sLastQuestion;

} // namespace

namespace Ask {

bool YesNo(QWidget* parent, const QString& text)
{
    sLastQuestion = text;
    if (sNextAnswer) {
        const bool answer = *sNextAnswer;
        sNextAnswer.reset();
        return answer;
    }
    return QMessageBox::question(parent, QStringLiteral("Vexmoor"), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

void SetNextAnswer(bool yes)
{
    sNextAnswer = yes;
}

QString LastQuestion()
{
    return sLastQuestion;
}

} // namespace Ask
