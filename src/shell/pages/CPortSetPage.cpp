/*
 * Presents one port set as an enable/disable choice and a grid of check boxes, with captions
 * chosen by the audit flag. LoadPage turns the set's bit mask into check marks and SavePage builds
 * the mask again from them. The enabled flag takes another way: SetEnabledState keeps it current
 * in the model at every click, so saving has nothing to read from the radio buttons.
 */
#include "shell/pages/CPortSetPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace vs {

CPortSetPage::CPortSetPage(CPortSet& set, bool audit, QWidget* parent)
    : CPropertyPage(parent)
    , m_set(set)
{
    PortPageTexts texts = PortPageCaptions(audit);
    setObjectName(audit ? QStringLiteral("auditPage") : QStringLiteral("protocolsPage"));
    m_disable = new QRadioButton(QString::fromLatin1(texts.disable), this);
    m_disable->setObjectName(QStringLiteral("disableRadio"));
    m_enable = new QRadioButton(QString::fromLatin1(texts.enable), this);
    m_enable->setObjectName(QStringLiteral("enableRadio"));
    m_group = new QGroupBox(this);
    auto* grid = new QGridLayout(m_group);
    for (int i = 0; i < kPortBoxCount; ++i) {
        const PortBox& b = kPortBoxes[i];
        auto* box = new QCheckBox(QString::fromLatin1(b.caption), m_group);
        box->setObjectName(QStringLiteral("port%1").arg(i));
        // Rows in kPortBoxes count from 1 and grid rows from 0, so a box with row 1 goes to grid
        // row 0; columns are used as they are.
        grid->addWidget(box, b.row - 1, b.column);
        connect(box, &QCheckBox::clicked, this, [this] { SetModified(); });
        m_boxes[size_t(i)] = box;
    }
    connect(m_disable, &QRadioButton::clicked, this, [this] {
        SetEnabledState(false);
        SetModified();
    });
    connect(m_enable, &QRadioButton::clicked, this, [this] {
        SetEnabledState(true);
        SetModified();
    });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_disable);
    layout->addSpacing(6);
    layout->addWidget(m_enable);
    layout->addWidget(m_group);
    layout->addStretch(1);
}

void CPortSetPage::SetEnabledState(bool enabled)
{
    m_model.enabled = enabled;
    // Only the enabled state changes. The check marks stay, so the choice is back when the set is
    // enabled again.
    for (QCheckBox* b : m_boxes)
        b->setEnabled(enabled);
    // Qt does not let the checked button of an exclusive group be unchecked directly. The call
    // that passes true makes the switch, and the other one then agrees with it.
    m_enable->setChecked(enabled);
    m_disable->setChecked(!enabled);
}

void CPortSetPage::LoadPage()
{
    m_model.Load(m_set);
    // Each box tests its own bit: with ports equal to 5, the boxes whose bits are 1 and 4 get
    // checked.
    for (int i = 0; i < kPortBoxCount; ++i)
        m_boxes[size_t(i)]->setChecked((m_model.ports & kPortBoxes[i].bit) != 0);
    SetEnabledState(m_model.enabled);
}

void CPortSetPage::SavePage()
{
    // The mask starts from zero, so it ends up with exactly the bits of the checked boxes, greyed
    // ones included.
    uint32_t ports = 0;
    for (int i = 0; i < kPortBoxCount; ++i)
        if (m_boxes[size_t(i)]->isChecked())
            ports |= kPortBoxes[i].bit;
    m_model.ports = ports;
    m_model.Save(m_set);
}

} // namespace vs
