#pragma once
// "Mailbox Server": the intervals of the mail exchange with the provider;
// the hidden SMTP domain is carried through. GUI thread only.
#include "engine/PreferenceChecks.h"
#include "shell/CPropertySheet.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;

namespace vs {

class CGeneralSettings;

class CMailServerPropPage : public CPropertyPage {
    Q_OBJECT
public:
    explicit CMailServerPropPage(CGeneralSettings& settings, QWidget* parent = nullptr);

    void LoadPage() override;
    std::string ValidatePage() override;
    void SavePage() override;

private:
    MailPageValues Values() const;

    CGeneralSettings& m_settings;
    QLineEdit* m_exchange;
    QCheckBox* m_dial;
    QLineEdit* m_dialMinutes;
    QGroupBox* m_domain;
    QLineEdit* m_hostName;
};

} // namespace vs
