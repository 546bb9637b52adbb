#pragma once
// "Protocol parameters": one record of the Ports page. OK applies the
// dialog's checks (ports, lengths, a listening port already in use) and
// stays open on a refusal; the record's flags pass through unchanged (the
// "Cypher data" box is hidden). GUI thread only.
#include "engine/PreferenceChecks.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace vs {

class CProtocolDlg : public QDialog {
    Q_OBJECT
public:
    // table is the page's copy; index -1 (and existing null) for a new record.
    CProtocolDlg(const ProtocolRecord* table, int index, const ProtocolRecord* existing, QWidget* parent = nullptr);

    // After "OK": the record and whether the page stores it (both ports set).
    const ProtocolRecord& Result() const { return m_result; }
    bool Stores() const { return m_stores; }

    QComboBox* NameList() const { return m_name; }

public slots:
    void accept() override;

private:
    void Fill(const ProtocolDialogValues& v);
    void OnSelection(int choice);

    const ProtocolRecord* m_table;
    int m_index;
    ProtocolDialogValues m_values;
    ProtocolRecord m_result{};
    bool m_stores = false;
    QComboBox* m_name;
    QLineEdit* m_listen;
    QLineEdit* m_description;
    QRadioButton* m_tcp;
    QRadioButton* m_udp;
    QCheckBox* m_cypher;
    QLineEdit* m_server;
    QLineEdit* m_serverPort;
};

} // namespace vs
