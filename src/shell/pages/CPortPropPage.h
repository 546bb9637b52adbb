#pragma once
// "Ports": the protocol table's records in use, edited through the
// "Protocol parameters" dialog on the page's own copy of the table, which
// goes into the working copy when the sheet applies. GUI thread only.
#include "engine/Configuration.h"
#include "shell/CPropertySheet.h"

#include <array>
#include <functional>

class QPushButton;
class QTreeWidget;

namespace vs {

class CGeneralSettings;
class CProtocolDlg;

class CPortPropPage : public CPropertyPage {
    Q_OBJECT
public:
    explicit CPortPropPage(CGeneralSettings& settings, QWidget* parent = nullptr);

    void LoadPage() override;
    void SavePage() override;

    void Add();
    void Modify();
    void Remove();

    QTreeWidget* List() const { return m_list; }
    const std::array<ProtocolRecord, kProtocolCount>& Table() const { return m_table; }
    // Runs the dialog modally; tests drive it instead.
    std::function<int(CProtocolDlg&)> runDialog;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FillRow(int index);
    void Reload();

    CGeneralSettings& m_settings;
    std::array<ProtocolRecord, kProtocolCount> m_table{};
    QTreeWidget* m_list;
};

} // namespace vs
