#pragma once
// The shell's artwork, drawn from the SVG files of resources/shell.qrc:
// the program icon, the toolbar images and the traffic list's image strip.
// GUI thread only; a QGuiApplication must exist.
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>

namespace vs {

// Registers the resource file of the static shell library (idempotent).
void InitShellResources();

// The program icon (resource 128 of the original artwork).
QIcon AppIcon();
// A toolbar image by its base name: "connect", "disconnect", "about", "exit".
QIcon ToolbarIcon(const QString& name);

// The traffic list's strip: nine 16 x 16 images, index 0 to 8 as the record
// kinds use them (4 has no kind).
constexpr int kKindImageCount = 9;
const QVector<QPixmap>& KindImages();

// The item tree's strip: nine 16 x 16 images, corporate, group and user
// (0-2), the same with the red unlinked mark (3-5) and greyed for inactive
// items (6-8), as CItem::GetImage numbers them.
constexpr int kItemImageCount = 9;
const QVector<QPixmap>& ItemImages();

} // namespace vs
