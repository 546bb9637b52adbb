#pragma once
// "Provider": the LAN or a dial-up phone-book entry, automatic dialling,
// attempts, dialling on DNS requests and the idle hang-up, bound to the
// working copy's provider block. GUI thread only.
#include "shell/CPropertySheet.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace vs {

class CGeneralSettings;
class RasBackend;

class CProviderPropPage : public CPropertyPage {
    Q_OBJECT
public:
    // ras may be null: an empty list and a "Configure" that does nothing.
    CProviderPropPage(CGeneralSettings& settings, RasBackend* ras, QWidget* parent = nullptr);

    void LoadPage() override;
    std::string ValidatePage() override;
    void SavePage() override;

private:
    void RefreshPhoneBook();
    void UpdateEnabling();

    CGeneralSettings& m_settings;
    RasBackend* m_ras;
    QCheckBox* m_lan;
    QComboBox* m_provider;
    QPushButton* m_configure;
    QCheckBox* m_auto;
    QLineEdit* m_attempts;
    QCheckBox* m_dns;
    QCheckBox* m_disconnect;
    QLineEdit* m_minutes;
};

} // namespace vs
