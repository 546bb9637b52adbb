/*
 * Draws the shell's SVG resources into pixmaps at fixed pixel sizes and hands them out as icons or
 * as indexed image strips. Each public getter calls InitShellResources before its first load, so
 * callers need no set-up order beyond an existing QGuiApplication. The icons are built anew on
 * each call, while the two strips are built on first use and then shared by reference for the rest
 * of the run.
 */
#include "shell/ShellResources.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// Q_INIT_RESOURCE must stand outside any namespace.
static void InitShellQrc()
{
    Q_INIT_RESOURCE(shell);
}

namespace vs {

namespace {

QPixmap RenderSvg(const QString& path, QSize size)
{
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QSvgRenderer svg(path);
    // A missing or unreadable file leaves the pixmap fully transparent but at its full size, so a
    // strip keeps its length and its index positions.
    if (svg.isValid()) {
        QPainter p(&pm);
        svg.render(&p);
    }
    return pm;
}

QIcon SvgIcon(const QString& path, std::initializer_list<int> sizes)
{
    QIcon icon;
    for (int s : sizes)
        icon.addPixmap(RenderSvg(path, QSize(s, s)));
    return icon;
}

} // namespace

void InitShellResources()
{
    // The static initialiser runs once; later calls fall through at no cost.
    static const bool done = (InitShellQrc(), true);
    (void)done;
}

QIcon AppIcon()
{
    InitShellResources();
    return SvgIcon(QStringLiteral(":/vs/icons/app.svg"), {16, 22, 32, 48, 64});
}

QIcon ToolbarIcon(const QString& name)
{
    InitShellResources();
    return SvgIcon(QStringLiteral(":/vs/icons/%1.svg").arg(name), {16, 24, 32});
}

const QVector<QPixmap>& KindImages()
{
    static const QVector<QPixmap> strip = [] {
        InitShellResources();
        // The position here is the image index that TrafficModel looks up, so a new name goes at
        // the end.
        static const char* const kFiles[kKindImageCount] = {
            "kind0-web", "kind1-disk", "kind2-update", "kind3-sys", "kind4-unused",
            "kind5-stop", "kind6-ras", "kind7-mail", "kind8-provider"};
        QVector<QPixmap> v;
        for (const char* f : kFiles)
            v.push_back(RenderSvg(QStringLiteral(":/vs/icons/%1.svg").arg(QLatin1String(f)), QSize(16, 16)));
        return v;
    }();
    return strip;
}

const QVector<QPixmap>& ItemImages()
{
    static const QVector<QPixmap> strip = [] {
        InitShellResources();
        static const char* const kFiles[3] = {"item-corporate", "item-group", "item-user"};
        QVector<QPixmap> base, v;
        for (const char* f : kFiles)
            base.push_back(RenderSvg(QStringLiteral(":/vs/icons/%1.svg").arg(QLatin1String(f)), QSize(16, 16)));
        v = base;
        // The copy detaches when painted on, so base stays unmarked for the grey pass. The dot
        // covers 9.5 to 15.5 both ways, the lower right corner.
        for (const QPixmap& b : base) {
            QPixmap pm = b;
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(120, 0, 0), 1));
            p.setBrush(QColor(220, 20, 20));
            p.drawEllipse(QRectF(9.5, 9.5, 6, 6));
            v.push_back(pm);
        }
        for (const QPixmap& b : base) {
            QImage img = b.toImage().convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    QRgb c = img.pixel(x, y);
                    // Squeezes the grey level into a pale band: black gives 160, white gives 160 +
                    // 63 = 223. Alpha is kept, so the outline stays.
                    int g = 160 + qGray(c) / 4;
                    img.setPixel(x, y, qRgba(g, g, g, qAlpha(c)));
                }
            v.push_back(QPixmap::fromImage(img));
        }
        return v;
    }();
    return strip;
}

} // namespace vs
