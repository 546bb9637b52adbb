/*
 * Draws a label for one address and opens that address on a left click. The click runs Open, which
 * passes the address to the replaceable opener and reads the returned code: above 32 marks the
 * link visited, anything else beeps and shows a warning with the text from HyperlinkReason. The
 * hover and visited flags feed TextColour, which paintEvent asks on each repaint, so a change of
 * either needs update().
 */
#include "shell/CHyperLink.h"

#include "platform/Notifier.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardPaths>
#include <QUrl>

namespace vs {

// OpenWithDesktop returns just 2 and 31 of these failures; the other cases serve an opener that
// reports more. An unlisted code such as 7 gives "Unknown Error (7) occurred."
QString HyperlinkReason(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("The operating system is out\nof memory or resources.");
    case 2:
        return QStringLiteral("The specified file was not found.");
    case 3:
        return QStringLiteral("The specified path was not found.");
    case 5:
        return QStringLiteral("The operating system denied\naccess to the specified file.");
    case 8:
        return QStringLiteral("There was not enough memory to complete the operation.");
    case 11:
        return QStringLiteral("The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
    case 26:
        return QStringLiteral("A sharing violation occurred. ");
    case 27:
        return QStringLiteral("The filename association is\nincomplete or invalid.");
    case 28:
        return QStringLiteral("The DDE transaction could not\nbe completed because the request timed out.");
    case 29:
        return QStringLiteral("The DDE transaction failed.");
    case 30:
        return QStringLiteral("The DDE transaction could not\nbe completed because other DDE transactions\nwere being "
                              "processed.");
    case 31:
        return QStringLiteral("There is no application associated\nwith the given filename extension.");
    case 32:
        return QStringLiteral("The specified dynamic-link library was not found.");
    default:
        return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
    }
}

CHyperLink::CHyperLink(const QString& text, QWidget* parent)
    : QLabel(text, parent)
    , opener(&CHyperLink::OpenWithDesktop)
{
    setObjectName(QStringLiteral("hyperLink"));
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    ApplyFont();
    if (!text.isEmpty())
        SetAddress(text);
}

void CHyperLink::SetAddress(const QString& address)
{
    m_address = address;
    // Text already present stays, so a label can show its own wording over the address; only an
    // empty one shows the address itself.
    if (text().isEmpty())
        setText(address);
    setToolTip(address);
    if (m_autoSize)
        adjustSize();
}

void CHyperLink::SetUnderline(bool underline)
{
    m_underline = underline;
    ApplyFont();
}

void CHyperLink::SetAutoSize(bool autoSize)
{
    m_autoSize = autoSize;
    if (autoSize)
        adjustSize();
}

void CHyperLink::ApplyFont()
{
    QFont f = font();
    f.setUnderline(m_underline);
    setFont(f);
}

QColor CHyperLink::TextColour() const
{
    // Hover wins over visited: a visited link under the pointer also gets the highlight colour.
    if (m_hover)
        return palette().color(QPalette::Highlight);
    return QColor::fromRgb(m_visited ? kVisitedColour : kLinkColour);
}

void CHyperLink::enterEvent(QEnterEvent* event)
{
    m_hover = true;
    update();
    QLabel::enterEvent(event);
}

void CHyperLink::leaveEvent(QEvent* event)
{
    m_hover = false;
    update();
    QLabel::leaveEvent(event);
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the label does not open it, so a press can be taken back by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Open();
    QLabel::mouseReleaseEvent(event);
}

void CHyperLink::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The pen takes its colour here, so hover and visited changes leave the palette alone.
    p.setPen(TextColour());
    p.setFont(font());
    p.drawText(contentsRect(), int(alignment()), text());
}

// xdg-open is looked for first, so a desktop without it reports 2 and not 31, the code for an
// address openUrl could not open.
int CHyperLink::OpenWithDesktop(const QString& address)
{
    // On X11 and Wayland desktops Qt hands the address to xdg-open.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return kNoHandler;
    return QDesktopServices::openUrl(QUrl(address)) ? kOpened : kNoApplication;
}

void CHyperLink::Open()
{
    // An empty opener counts as a missing handler and fails with code 2.
    int rc = opener ? opener(m_address) : kNoHandler;
    if (rc > 32) {
        m_visited = true;
        update();
        return;
    }
    QApplication::beep();
    QString text = QStringLiteral("Unable to open hyperlink:\n\n") + HyperlinkReason(rc);
    GetNotifier().Show(text.toStdString(), MsgKind::Warning);
}

} // namespace vs
