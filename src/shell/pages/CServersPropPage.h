#pragma once
// "Miscellaneous": the provider's SMTP, news and DNS servers and the audit
// file; the internal address range rides along in hidden edits. GUI thread only.
#include "engine/PreferenceChecks.h"
#include "shell/CPropertySheet.h"

#include <functional>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace vs {

class CGeneralSettings;

class CServersPropPage : public CPropertyPage {
    Q_OBJECT
public:
    explicit CServersPropPage(CGeneralSettings& settings, QWidget* parent = nullptr);

    void LoadPage() override;
    std::string ValidatePage() override;
    void SavePage() override;

    // "...": the file dialog; tests replace it with their own choice.
    std::function<QString(QWidget* parent)> chooseFile;

private:
    ServersPageValues Values() const;

    CGeneralSettings& m_settings;
    QLineEdit* m_smtp;
    QLineEdit* m_news;
    QLineEdit* m_dns;
    QCheckBox* m_putLog;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QGroupBox* m_internal;
    QLineEdit* m_first;
    QLineEdit* m_last;
    QLineEdit* m_mask;
};

} // namespace vs
