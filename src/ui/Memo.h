#pragma once

#include <QPlainTextEdit>

// A multi-line text field as the settings and the counters see it: its text
// has CR LF line breaks, both scroll bars always show, lines never wrap and
// Tab moves the focus on. Enter, with Shift or without, breaks the line.
class TMemo : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TMemo(QWidget* parent = nullptr);

    // The text with CR LF between lines; a final empty line shows as a final
    // line break. Characters are returned as typed (no-break spaces stay).
    QString Text() const;
    // Sets the text; CR LF and lone LF both break lines.
    void SetText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
