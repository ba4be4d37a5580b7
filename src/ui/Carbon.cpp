#include "ui/Carbon.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleFactory>

namespace {

QPalette CarbonPalette()
{
    const QColor window(0x2d, 0x2f, 0x33);
    const QColor base(0x1f, 0x21, 0x24);
    const QColor button(0x3a, 0x3d, 0x42);
    const QColor text(0xe4, 0xe6, 0xea);
    const QColor dimText(0x80, 0x84, 0x8b);
    const QColor accent(0x3f, 0x82, 0xc4);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, dimText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    palette.setColor(QPalette::Light, button.lighter(135));
    palette.setColor(QPalette::Midlight, button.lighter(115));
    palette.setColor(QPalette::Mid, button.darker(130));
    palette.setColor(QPalette::Dark, button.darker(170));
    palette.setColor(QPalette::Shadow, QColor(0x12, 0x13, 0x15));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent.lighter(130));
    palette.setColor(QPalette::LinkVisited, accent.lighter(110));

    palette.setColor(QPalette::Disabled, QPalette::WindowText, dimText);
    palette.setColor(QPalette::Disabled, QPalette::Text, dimText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, dimText);
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    palette.setColor(QPalette::Disabled, QPalette::Button, window);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, button);
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, dimText);
    palette.setColor(QPalette::Disabled, QPalette::Light, window);
    return palette;
}

QPixmap DrawIcon()
{
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(QPen(QColor(0x5a, 0x5f, 0x66), 2));
    painter.setBrush(QColor(0x2d, 0x2f, 0x33));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // Signal arcs above a "V": a pinger of game servers.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x3f, 0x82, 0xc4), 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(QRectF(20, 10, 24, 24), 40 * 16, 100 * 16);
    painter.drawArc(QRectF(12, 4, 40, 40), 45 * 16, 90 * 16);

    QPainterPath v;
    v.moveTo(18, 30);
    v.lineTo(32, 54);
    v.lineTo(46, 30);
    painter.setPen(QPen(QColor(0xe4, 0xe6, 0xea), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(v);
    return pixmap;
}

} // namespace

void ApplyCarbonStyle(QApplication& application)
{
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        application.setStyle(fusion);
    application.setPalette(CarbonPalette());

    const QString segoe = QStringLiteral("Segoe UI");
    QFont font = QFontDatabase::families().contains(segoe)
                     ? QFont(segoe)
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(9);
    application.setFont(font);
}

QIcon VexmoorIcon()
{
    // The pixmap cache belongs to the application, so nothing outlives it.
    const QString key = QStringLiteral("vexmoor-icon");
    QPixmap pixmap;
    if (!QPixmapCache::find(key, &pixmap)) {
        pixmap = DrawIcon();
        QPixmapCache::insert(key, pixmap);
    }
    return QIcon(pixmap);
}
