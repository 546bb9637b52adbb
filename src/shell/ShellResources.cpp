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

} // namespace vs
