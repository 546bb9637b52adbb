#pragma once
// The "Mailbox" page of a user's settings sheet and its "Configure extern
// MailBox" dialog. The page works on a working copy of the user's mailbox
// settings (MailboxPageModel); the list buttons change only that copy and
// applying writes it to the item. Password edits start empty: leaving both
// empty keeps the stored password.
#include "access/ItemEditModel.h"
#include "shell/CPropertySheet.h"

#include <QDialog>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace vs {

class CExternMailboxDlg : public QDialog {
    Q_OBJECT
public:
    CExternMailboxDlg(AccessDatabase& db, const CMailboxSettings& working, int index, QWidget* parent = nullptr);
    ~CExternMailboxDlg() override;
    const ExternalMailbox& Result() const { return m_model.Result(); }

    QLineEdit* Server() const { return m_server; }
    QLineEdit* Login() const { return m_login; }
    QLineEdit* Password() const { return m_password; }
    QLineEdit* Again() const { return m_again; }

public slots:
    void accept() override;

private:
    ExternMailboxModel m_model;
    QLineEdit* m_server;
    QLineEdit* m_login;
    QLineEdit* m_password;
    QLineEdit* m_again;
};

class CMailSettingsPropPage : public CPropertyPage {
    Q_OBJECT
public:
    CMailSettingsPropPage(AccessDatabase& db, CUserItem& item, QWidget* parent = nullptr);
    ~CMailSettingsPropPage() override;

    void LoadPage() override;
    std::string ValidatePage() override;
    void SavePage() override;

    QCheckBox* Service() const { return m_service; }
    QLineEdit* Mailbox() const { return m_name; }
    QLineEdit* Password() const { return m_password; }
    QLineEdit* Again() const { return m_again; }
    QTreeWidget* List() const { return m_list; }
    QPushButton* AddButton() const { return m_add; }
    QPushButton* ModifyButton() const { return m_modify; }
    QPushButton* RemoveButton() const { return m_remove; }
    const MailboxPageModel* Model() const { return m_model.get(); }

    // The dialog of Add and Modify; tests answer it instead of a person.
    std::function<bool(CExternMailboxDlg&)> runDialog;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ReadFields();
    void FillList();
    void UpdateEnabling();
    void OnAdd();
    void OnModify();
    void OnRemove();

    AccessDatabase& m_db;
    CUserItem& m_item;
    std::unique_ptr<MailboxPageModel> m_model;
    QCheckBox* m_service;
    QGroupBox* m_group;
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLineEdit* m_again;
    QTreeWidget* m_list;
    QPushButton* m_add;
    QPushButton* m_modify;
    QPushButton* m_remove;
};

} // namespace vs
