#pragma once
// A label that opens its address when clicked: link colour RGB(0, 0, 238),
// visited RGB(85, 26, 139), the highlight colour while the pointer is over
// it, underlined, a hand cursor and the address as its tooltip. The address
// opens with the desktop's handler; a failure shows "Unable to open
// hyperlink:" with the reason.
#include <QLabel>

#include <functional>

namespace vs {

// The reason text of an opening failure's result code.
QString HyperlinkReason(int code);

class CHyperLink : public QLabel {
    Q_OBJECT
public:
    static constexpr QRgb kLinkColour = 0xFF0000EEu;
    static constexpr QRgb kVisitedColour = 0xFF551A8Bu;
    // Codes of the opener: above 32 success; 2 no handler program; 31 no
    // application for the address.
    static constexpr int kNoHandler = 2;
    static constexpr int kNoApplication = 31;
    static constexpr int kOpened = 33;

    explicit CHyperLink(const QString& text = {}, QWidget* parent = nullptr);

    void SetAddress(const QString& address);
    QString Address() const { return m_address; }
    void SetUnderline(bool underline);
    void SetAutoSize(bool autoSize);
    bool Visited() const { return m_visited; }
    bool Hover() const { return m_hover; }
    QColor TextColour() const;

    // Opens an address and returns its result code (tests replace it).
    std::function<int(const QString&)> opener;
    static int OpenWithDesktop(const QString& address);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Open();
    void ApplyFont();

    QString m_address;
    bool m_visited = false;
    bool m_hover = false;
    bool m_underline = true;
    bool m_autoSize = true;
};

} // namespace vs
