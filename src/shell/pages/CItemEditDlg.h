#pragma once
// The "Group" (also "Corporate") and "User" edit dialogs. Each binds its
// fields to an ItemDialogModel, which holds the temporary item, runs the
// checks and inserts or modifies; a refusal shows its message (stop icon)
// and the dialog stays open. "C&onfigure" opens the settings sheet on the
// temporary item; "Cancel" drops the temporary item and all it holds.
#include "access/ItemEditModel.h"

#include <QDialog>

#include <functional>

class QBoxLayout;
class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vs {

class CItemEditDlg : public QDialog {
    Q_OBJECT
public:
    QPushButton* ConfigureButton() const { return m_configure; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    ItemDialogModel& Model() { return m_model; }

public slots:
    void accept() override;

protected:
    CItemEditDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent);
    // Fields into the model before its OK.
    virtual void ReadFields() = 0;
    void AddButtons(QBoxLayout* layout);

    ItemDialogModel& m_model;
    AccessDatabase& m_db;
    QPushButton* m_configure = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

class CGroupDlg final : public CItemEditDlg {
    Q_OBJECT
public:
    CGroupDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent = nullptr);
    QCheckBox* EnableBox() const { return m_enable; }
    QLineEdit* Description() const { return m_name; }
    QCheckBox* RangeBox() const { return m_range; }
    QLineEdit* First() const { return m_first; }
    QLineEdit* Last() const { return m_last; }

private:
    void ReadFields() override;
    QCheckBox* m_enable;
    QLineEdit* m_name;
    QCheckBox* m_range;
    QLineEdit* m_first;
    QLineEdit* m_last;
};

class CUserDlg final : public CItemEditDlg {
    Q_OBJECT
public:
    CUserDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent = nullptr);
    QCheckBox* EnableBox() const { return m_enable; }
    QLineEdit* NameEdit() const { return m_name; }
    QLineEdit* LoginEdit() const { return m_login; }
    QLineEdit* ComputerEdit() const { return m_computer; }
    QCheckBox* DynamicBox() const { return m_dynamic; }
    QLineEdit* AddressEdit() const { return m_address; }

private:
    void ReadFields() override;
    QCheckBox* m_enable;
    QLineEdit* m_name;
    QLineEdit* m_login;
    QLineEdit* m_computer;
    QCheckBox* m_dynamic;
    QLineEdit* m_address;
};

} // namespace vs
