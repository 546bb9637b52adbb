/*
 * Edits a user's mailbox settings and the external POP3 mailboxes that feed them. The page keeps a
 * MailboxPageModel, created by LoadPage, and the list buttons change only that model until
 * SavePage applies it. Adding and modifying open a dialog with its own model over the same working
 * settings, and its result is stored only after it was accepted. Passwords pass from the edits to
 * the model just for a check or a save, and are wiped on both sides around those steps.
 */
#include "shell/pages/CMailSettingsPropPage.h"

#include "shell/pages/EditHelpers.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vs {

// --- "Configure extern MailBox" ---

CExternMailboxDlg::CExternMailboxDlg(AccessDatabase& db, const CMailboxSettings& working, int index, QWidget* parent)
    : QDialog(parent)
    , m_model(db, working, index)
{
    setObjectName(QStringLiteral("externMailboxDialog"));
    setWindowTitle(tr("Configure extern MailBox"));
    m_server = NewEdit(this, "pop3Server", int(kMailFieldLimit));
    MakeLowerCase(m_server);
    m_login = NewEdit(this, "loginId", int(kMailFieldLimit));
    MakeLowerCase(m_login);
    m_password = NewPasswordEdit(this, "password", int(kMailFieldLimit));
    m_again = NewPasswordEdit(this, "reenterPassword", int(kMailFieldLimit));
    // Only server and login are shown from the model. The password edits stay empty, so a password
    // that is already stored is not displayed.
    m_server->setText(Qs(m_model.server));
    m_login->setText(Qs(m_model.login));

    auto* form = new QFormLayout;
    form->addRow(tr("POP3 Server :"), m_server);
    form->addRow(tr("Login ID :"), m_login);
    form->addRow(tr("Password:"), m_password);
    form->addRow(tr("Re-enter Password :"), m_again);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CExternMailboxDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CExternMailboxDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

CExternMailboxDlg::~CExternMailboxDlg()
{
    // The destructor body runs before QWidget deletes the child widgets, so both edits still exist
    // here and can be wiped.
    WipeEdit(m_password);
    WipeEdit(m_again);
}

// Copies the edits into the model and lets its Ok decide. The base accept, which closes the
// dialog, is called only on success, so after a refusal the user can correct the input with the
// other fields intact.
void CExternMailboxDlg::accept()
{
    m_model.server = Std(m_server->text());
    m_model.login = Std(m_login->text());
    m_model.password = SecretText(m_password);
    m_model.again = SecretText(m_again);
    // Stays -1 unless Ok names a field. The number is an index into edits, so 1 puts the focus on
    // the login; a number above 2 would read past the array.
    int field = -1;
    bool ok = m_model.Ok(GetNotifier(), &field);
    QLineEdit* edits[] = {m_server, m_login, m_password};
    if (field >= 0)
        edits[field]->setFocus();
    if (ok)
        QDialog::accept();
}

// --- "Mailbox" page ---

CMailSettingsPropPage::CMailSettingsPropPage(AccessDatabase& db, CUserItem& item, QWidget* parent)
    : CPropertyPage(parent)
    , m_db(db)
    , m_item(item)
{
    setObjectName(QStringLiteral("mailboxPage"));
    m_service = new QCheckBox(tr("Use MailBox service"), this);
    m_service->setObjectName(QStringLiteral("useMailboxService"));
    m_group = new QGroupBox(tr("MailBox service"), this);
    m_name = NewEdit(m_group, "internalMailbox", int(kMailFieldLimit));
    MakeLowerCase(m_name);
    m_password = NewPasswordEdit(m_group, "password", int(kMailFieldLimit));
    m_again = NewPasswordEdit(m_group, "reenterPassword", int(kMailFieldLimit));
    auto* note = new QLabel(tr("External mailboxes are controlled by the mail server.  The incoming messages in the "
                               "following mail boxes are forwarded to the internal mail box."),
                            m_group);
    note->setWordWrap(true);
    m_list = new QTreeWidget(m_group);
    m_list->setObjectName(QStringLiteral("externList"));
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({tr("Login ID"), tr("POP3 Server")});
    m_list->header()->resizeSection(0, 90);
    m_list->header()->resizeSection(1, 105);
    // Lets the page see the list's key presses before the list does, which is how Delete removes a
    // row.
    m_list->installEventFilter(this);
    m_add = new QPushButton(tr("&Add..."), m_group);
    m_add->setObjectName(QStringLiteral("addExtern"));
    m_modify = new QPushButton(tr("&Modify..."), m_group);
    m_modify->setObjectName(QStringLiteral("modifyExtern"));
    m_remove = new QPushButton(tr("&Remove"), m_group);
    m_remove->setObjectName(QStringLiteral("removeExtern"));

    auto* form = new QFormLayout;
    form->addRow(tr("Internal MailBox"), m_name);
    form->addRow(tr("Password"), m_password);
    form->addRow(tr("Re-enter Password"), m_again);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(m_add);
    buttons->addWidget(m_modify);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(m_list, 1);
    listRow->addLayout(buttons);
    auto* inner = new QVBoxLayout(m_group);
    inner->addLayout(form);
    inner->addWidget(note);
    inner->addLayout(listRow);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_service);
    layout->addWidget(m_group);

    // The check box is outside the group and is not touched by UpdateEnabling, so the service can
    // be switched on again after it was switched off.
    connect(m_service, &QCheckBox::clicked, this, [this] {
        UpdateEnabling();
        SetModified();
    });
    for (QLineEdit* e : {m_name, m_password, m_again})
        connect(e, &QLineEdit::textEdited, this, [this] { SetModified(); });
    connect(m_add, &QPushButton::clicked, this, &CMailSettingsPropPage::OnAdd);
    connect(m_modify, &QPushButton::clicked, this, &CMailSettingsPropPage::OnModify);
    connect(m_remove, &QPushButton::clicked, this, &CMailSettingsPropPage::OnRemove);
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this] { OnModify(); });
    // Blocks until the dialog closes. Cancel gives false, and the callers then leave the model as
    // it was.
    runDialog = [](CExternMailboxDlg& dlg) { return dlg.exec() == QDialog::Accepted; };
}

CMailSettingsPropPage::~CMailSettingsPropPage()
{
    WipeEdit(m_password);
    WipeEdit(m_again);
}

// Builds a new model from the item, which drops list changes that were not applied. It has to run
// before the other methods, because m_model is null until then and they use it without a test.
void CMailSettingsPropPage::LoadPage()
{
    m_model = std::make_unique<MailboxPageModel>(m_db, m_item);
    m_service->setChecked(m_model->service);
    m_name->setText(Qs(m_model->name));
    // Clears what was typed earlier, since an empty pair is what stands for an unchanged password.
    WipeEdit(m_password);
    WipeEdit(m_again);
    FillList();
    UpdateEnabling();
}

void CMailSettingsPropPage::UpdateEnabling()
{
    bool on = m_service->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_name, m_password, m_again, m_list, m_add, m_modify, m_remove})
        w->setEnabled(on);
}

void CMailSettingsPropPage::FillList()
{
    // Rows are added in the order of the model's Rows(). OnModify and OnRemove hand a row's
    // position to the model as the record index, so sorting or filtering this list would make them
    // hit the wrong record.
    m_list->clear();
    for (const auto& [login, server] : m_model->Rows())
        m_list->addTopLevelItem(new QTreeWidgetItem({Qs(login), Qs(server)}));
}

void CMailSettingsPropPage::ReadFields()
{
    m_model->service = m_service->isChecked();
    m_model->name = Std(m_name->text());
    // The old strings are wiped before the assignment, because assigning may release or reuse
    // their buffers with the former password still in them.
    WipeSecret(m_model->password);
    WipeSecret(m_model->again);
    m_model->password = SecretText(m_password);
    m_model->again = SecretText(m_again);
}

// Reads the edits into the model, runs its check and moves the focus to the field at fault. The
// text from Check is returned unchanged; the item is not written here.
std::string CMailSettingsPropPage::ValidatePage()
{
    ReadFields();
    int field = -1;
    std::string msg = m_model->Check(&field);
    // The model needs the passwords only during Check. The edits still hold them, and SavePage
    // reads them from there again.
    WipeSecret(m_model->password);
    WipeSecret(m_model->again);
    // Check reports the field by number: 0 is the mailbox name and 1 the password. With -1, or
    // another number, the focus stays where it is.
    if (field == 0)
        m_name->setFocus();
    else if (field == 1)
        m_password->setFocus();
    return msg;
}

void CMailSettingsPropPage::SavePage()
{
    // Needed even straight after ValidatePage, which wiped the model's passwords; without it Apply
    // would see two empty ones and keep the stored password.
    ReadFields();
    m_model->Apply();
    // Emptying the edits after the save makes the next apply keep the password just stored instead
    // of setting it again.
    WipeEdit(m_password);
    WipeEdit(m_again);
    // The box is set from the model again, so that it agrees with the model if Apply changed the
    // service flag. setChecked emits no clicked signal, hence the explicit UpdateEnabling.
    m_service->setChecked(m_model->service);
    UpdateEnabling();
}

void CMailSettingsPropPage::OnAdd()
{
    // The slot is looked up first, so that the dialog does not open when there is no room for its
    // result.
    int index = m_model->FreeRecord();
    if (index < 0)
        return;
    // The dialog gets -1 as the mark of a new record, while the real slot number stays here for
    // StoreRecord.
    CExternMailboxDlg dlg(m_db, m_model->Working(), -1, this);
    if (!runDialog(dlg))
        return;
    m_model->StoreRecord(index, dlg.Result());
    FillList();
    SetModified();
}

void CMailSettingsPropPage::OnModify()
{
    QTreeWidgetItem* row = m_list->currentItem();
    if (!row)
        return;
    int index = m_list->indexOfTopLevelItem(row);
    CExternMailboxDlg dlg(m_db, m_model->Working(), index, this);
    if (!runDialog(dlg))
        return;
    m_model->StoreRecord(index, dlg.Result());
    FillList();
    // FillList deleted all items, including the one row points to, so the selection is restored by
    // index and row must not be used any more.
    m_list->setCurrentItem(m_list->topLevelItem(index));
    SetModified();
}

void CMailSettingsPropPage::OnRemove()
{
    QTreeWidgetItem* row = m_list->currentItem();
    if (!row)
        return;
    // Remove is given the notifier and can decline. In that case neither the list nor the modified
    // state changes.
    if (!m_model->Remove(m_list->indexOfTopLevelItem(row), GetNotifier()))
        return;
    FillList();
    SetModified();
}

bool CMailSettingsPropPage::eventFilter(QObject* watched, QEvent* event)
{
    // The event type is tested before the cast, since only a key event may be read as QKeyEvent.
    // Returning true keeps the key from the list itself.
    if (watched == m_list && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        OnRemove();
        return true;
    }
    return CPropertyPage::eventFilter(watched, event);
}

} // namespace vs
