#include "ui/MainFormLayout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>

#include "ui/LabeledEdit.h"
#include "ui/Memo.h"
#include "ui/StatusBar.h"
#include "ui/UpDown.h"

#include <algorithm>
#include <utility>

namespace MainFormLayout {

namespace {

using enum TKind;

// Places are those of the client area in pixels. Tab numbers leave out 32,
// as the window always has; controls that take no focus keep their number
// but are no stop. The lock column gives the order in which the page
// settings are listed: exactly the controls whose values page generation
// reads, with their labels and buttons. The setting column names the key of
// the setting a control holds.
// clang-format off
const TControl Table[] = {
//   name                  kind         left  top  width height caption          hint                                       font max  digits tab lock setting
    {"ServersLabel",       Label,          8,   8,    0,  15, "Servers: 0",   "",                                          0,   0, false, -1, -1, ""        },
    {"ServersMemo",        Memo,           8,  24,  193, 177, "",             "Servers list",                              0,   0, false,  0, -1, "Server"  },
    {"PortLabeledEdit",    LabeledEdit,  208,  24,   41,  23, "Port",         "Listening UDP port",                        0,   5, true,   1, -1, "Port"    },
    {"PingLabeledEdit",    LabeledEdit,  256,  24,   49,  23, "Ping",         "Ping interval in minutes",                  0,   4, true,   2, -1, "Ping"    },
    {"PingUpDown",         UpDown,       305,  24,   16,  23, "",             "Ping interval in minutes",                  0,   0, false,  3, -1, ""        },
    {"GamesLabel",         Label,        312,   8,    0,  15, "Games: 0",     "",                                          0,   0, false, -1, 22, ""        },
    {"GamesMemo",          Memo,         312,  24,  233, 177, "",             "Games URL list",                            0,   0, false,  4, 23, "GameURL" },
    {"MapsLabel",          Label,        552,   8,    0,  15, "Maps: 0",      "",                                          0,   0, false, -1, 24, ""        },
    {"MapsMemo",           Memo,         552,  24,  233, 177, "",             "Maps URL list",                             0,   0, false,  5, 25, "MapURL"  },
    {"ItemInLabeledEdit",  LabeledEdit,    8, 224,  205,  23, "Item in",      "Item input file name or empty for none",    0, 255, false,  6,  0, "ItemIn"  },
    {"GetItemInButton",    PushButton,   218, 225,   25,  21, "...",          "Browse for item in",                       11,   0, false,  7, 17, ""        },
    {"ItemInButton",       PushButton,   248, 225,   25,  21, "{  }",         "Edit item in",                              9,   0, false,  8, 14, ""        },
    {"TypeLabel",          Label,        280, 206,    0,  15, "Type",         "",                                          0,   0, false, -1, 21, ""        },
    {"TypeComboBox",       ComboBox,     280, 224,   73,  23, "",             "Code escape type",                          0,   0, false,  9, 20, "Type"    },
    {"MainInLabeledEdit",  LabeledEdit,    8, 272,  205,  23, "Main in",      "Main input file name or empty for none",    0, 255, false, 10,  1, "MainIn"  },
    {"GetMainInButton",    PushButton,   218, 273,   25,  21, "...",          "Browse for main in",                       11,   0, false, 11, 18, ""        },
    {"MainInButton",       PushButton,   248, 273,   25,  21, "{  }",         "Edit main in",                              9,   0, false, 12, 15, ""        },
    {"MainOutLabeledEdit", LabeledEdit,  280, 272,  265,  23, "Main out",     "Main output file name or empty for none",   0, 255, false, 13,  2, "MainOut" },
    {"PageInLabeledEdit",  LabeledEdit,    8, 320,  205,  23, "Page in",      "Page input file name or empty for none",    0, 255, false, 14,  3, "PageIn"  },
    {"GetPageInButton",    PushButton,   218, 321,   25,  21, "...",          "Browse for page in",                       11,   0, false, 15, 19, ""        },
    {"PageInButton",       PushButton,   248, 321,   25,  21, "{  }",         "Edit page in",                              9,   0, false, 16, 16, ""        },
    {"PageOutLabeledEdit", LabeledEdit,  280, 320,  265,  23, "Page out",     "Page output file name or empty for none",   0, 255, false, 17,  4, "PageOut" },
    {"OnlineLabeledEdit",  LabeledEdit,    8, 368,  169,  23, "Online",       "Online status code or text",                0,   0, false, 18,  5, "Online"  },
    {"OfflineLabeledEdit", LabeledEdit,  192, 368,  169,  23, "Offline",      "Offline status code or text",               0,   0, false, 19,  6, "Offline" },
    {"BadHostLabeledEdit", LabeledEdit,  368, 368,  177,  23, "Bad host",     "Bad host status code or text",              0,   0, false, 20,  7, "BadHost" },
    {"CodesLabeledEdit",   LabeledEdit,    8, 416,  265,  23, "Codes",        "Code flags location",                       0, 255, false, 21,  9, "Codes"   },
    {"BadCodeLabeledEdit", LabeledEdit,  280, 416,  265,  23, "Bad code",     "Bad code image",                            0, 255, false, 22,  8, "BadCode" },
    {"PreviewLabeledEdit", LabeledEdit,    8, 464,  265,  23, "Preview",      "Maps preview location",                     0, 255, false, 23, 11, "Preview" },
    {"BadMapLabeledEdit",  LabeledEdit,  280, 464,  265,  23, "Bad map",      "Bad map image",                             0, 255, false, 24, 10, "BadMap"  },
    {"GrayLabeledEdit",    LabeledEdit,    8, 512,  265,  23, "Gray",         "Grayed row class",                          0,   0, false, 25, 13, "Gray"    },
    {"NALabeledEdit",      LabeledEdit,  280, 512,  265,  23, "N/A",          "Not available code or text",                0,   0, false, 26, 12, "NA"      },
    {"LogButton",          PushButton,   720,   1,   49,  17, "Log: 0",       "Show log",                                 11,   0, false, 27, -1, ""        },
    {"HelpLabel",          Label,        552, 208,    0,  15, "Variables: 0", "",                                          0,   0, false, -1, -1, ""        },
    {"HelpMemo",           Memo,         552, 224,  233, 311, "",             "Replace variables list",                    0,   0, false, 28, -1, ""        },
    {"AboutButton",        PushButton,   772,   1,   17,  17, "?",            "About Vexmoor",                            11,   0, false, 29, -1, ""        },
    {"StartButton",        PushButton,   208, 113,   97,  87, "Start",        "Start and stop pinger",                     0,   0, false, 30, -1, ""        },
    {"SaveButton",         PushButton,   208,  56,   97,  49, "Save",         "Save settings",                             0,   0, false, 31, -1, ""        },
    {"ErrorCheckBox",      CheckBox,     216, 178,   49,  15, "Error",        "Stop on error",                             0,   0, false, 33, -1, "Error"   },
    {"StatusBar",          StatusBar,      0, 543,  793,  19, "",             "",                                          0,   0, false, -1, -1, ""        },
};
// clang-format on

QWidget* CreateControl(const TControl& entry, QWidget* form)
{
    const QString caption = QString::fromLatin1(entry.mCaption);
    QWidget* control = nullptr;
    switch (entry.mKind) {
    case Label:
        control = new QLabel(caption, form);
        break;
    case Memo:
        control = new TMemo(form);
        break;
    case LabeledEdit: {
        auto* edit = new TLabeledEdit(caption, form);
        edit->SetMaxLength(entry.mMaxLength);
        edit->SetNumbersOnly(entry.mDigitsOnly);
        control = edit;
        break;
    }
    case UpDown:
        control = new TUpDown(form);
        break;
    case PushButton:
        control = new QPushButton(caption, form);
        break;
    case ComboBox:
        control = new QComboBox(form);
        break;
    case CheckBox:
        control = new QCheckBox(caption, form);
        break;
    case StatusBar:
        control = new TStatusBar(form);
        break;
    }
    control->setObjectName(QString::fromLatin1(entry.mName));
    control->setStatusTip(QString::fromLatin1(entry.mHint));
    if (entry.mFontPixels > 0) {
        QFont font = control->font();
        font.setPixelSize(entry.mFontPixels);
        control->setFont(font);
    }
    // A label is as wide as its text.
    const int width = entry.mKind == Label ? control->sizeHint().width() : entry.mWidth;
    if (auto* edit = qobject_cast<TLabeledEdit*>(control))
        edit->SetBounds(entry.mLeft, entry.mTop, width, entry.mHeight); // places its label too
    else
        control->setGeometry(entry.mLeft, entry.mTop, width, entry.mHeight);
    return control;
}

} // namespace

std::span<const TControl> Controls()
{
    return Table;
}

void CreateControls(QWidget* form)
{
    for (const TControl& entry : Table)
        CreateControl(entry, form);
}

QList<QWidget*> ControlsInOrder(const QWidget* form, int TControl::*column)
{
    QList<std::pair<int, QWidget*>> places;
    for (const TControl& entry : Table) {
        if (entry.*column >= 0)
            places.append({entry.*column, Control<QWidget>(form, entry.mName)});
    }
    std::sort(places.begin(), places.end(),
              [](const auto& left, const auto& right) { return left.first < right.first; });
    QList<QWidget*> controls;
    for (const auto& place : std::as_const(places))
        controls.append(place.second);
    return controls;
}

QStringList HelpLines()
{
    // Built into the program; a missing resource is a build fault.
    QFile file(QStringLiteral(":/vexmoor/help.txt"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("The variables help is missing from the program");
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // One line break ends every line, the last one too.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString& line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    return lines;
}

} // namespace MainFormLayout
