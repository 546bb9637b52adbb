#pragma once
// "Cache": the page cache's switches, ages and size limit, bound to the
// working copy's cache fields. GUI thread only.
#include "engine/PreferenceChecks.h"
#include "shell/CPropertySheet.h"

class QCheckBox;
class QLineEdit;

namespace vs {

class CGeneralSettings;

class CCachePropPage : public CPropertyPage {
    Q_OBJECT
public:
    explicit CCachePropPage(CGeneralSettings& settings, QWidget* parent = nullptr);

    void LoadPage() override;
    std::string ValidatePage() override;
    void SavePage() override;

private:
    CachePageValues Values() const;
    void UpdateEnabling();

    CGeneralSettings& m_settings;
    QCheckBox* m_use;
    QCheckBox* m_checkOnlyIfOlder;
    QLineEdit* m_olderDays;
    QCheckBox* m_deleteUnused;
    QLineEdit* m_unusedDays;
    QCheckBox* m_erase;
    QCheckBox* m_addNew;
    QLineEdit* m_size;
};

} // namespace vs
