#pragma once
// The "Protocols" and "Audit" pages of the item settings sheet: an
// enable/disable choice and the twelve service boxes of one port set. The
// set is read when the page is first shown and written on every apply; a
// disabled set keeps its boxes (greyed) and their bits.
#include "access/ItemEditModel.h"
#include "shell/CPropertySheet.h"

#include <array>

class QCheckBox;
class QGroupBox;
class QRadioButton;

namespace vs {

class CPortSetPage : public CPropertyPage {
    Q_OBJECT
public:
    CPortSetPage(CPortSet& set, bool audit, QWidget* parent = nullptr);

    void LoadPage() override;
    void SavePage() override;

    QRadioButton* DisableRadio() const { return m_disable; }
    QRadioButton* EnableRadio() const { return m_enable; }
    // In bit order (kPortBoxes).
    QCheckBox* Box(int i) const { return m_boxes[size_t(i)]; }

private:
    void SetEnabledState(bool enabled);

    CPortSet& m_set;
    PortPageModel m_model;
    QRadioButton* m_disable = nullptr;
    QRadioButton* m_enable = nullptr;
    QGroupBox* m_group = nullptr;
    std::array<QCheckBox*, kPortBoxCount> m_boxes{};
};

class CProtocolsPropPage final : public CPortSetPage {
    Q_OBJECT
public:
    explicit CProtocolsPropPage(CPortSet& set, QWidget* parent = nullptr) : CPortSetPage(set, false, parent) {}
};

class CAuditPropPage final : public CPortSetPage {
    Q_OBJECT
public:
    explicit CAuditPropPage(CPortSet& set, QWidget* parent = nullptr) : CPortSetPage(set, true, parent) {}
};

} // namespace vs
