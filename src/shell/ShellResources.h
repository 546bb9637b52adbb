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

} // namespace vs
