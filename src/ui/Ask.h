#pragma once

#include <QString>

class QWidget;

// Yes/No questions to the operator: a message box with the caption
// "Vexmoor", a question icon and the buttons Yes and No.
namespace Ask {

// Returns true when the operator answers Yes.
bool YesNo(QWidget* parent, const QString& text);

// For tests: the next question is answered with this instead of a box.
void SetNextAnswer(bool yes);
// For tests: the text of the last question asked, answered or not.
QString LastQuestion();

} // namespace Ask
