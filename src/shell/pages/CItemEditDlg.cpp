/*
 * Runs the edit dialogs for groups and users on top of an ItemDialogModel. A derived constructor
 * fills its widgets from the model's group or user data and finishes with AddButtons. On OK,
 * accept calls the derived ReadFields to copy the widgets back, lets the model check and store the
 * item, and closes the dialog if the model says it is done. Configure works directly on the
 * model's temporary item in between.
 */
#include "shell/pages/CItemEditDlg.h"

#include "platform/Notifier.h"
#include "shell/CItemPropSheet.h"
#include "shell/pages/EditHelpers.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vs {

namespace {

const char kHelpText[] =
    "Description or Name: how the item shows in the tree.\n"
    "Addresses: a group may own a range of TCP/IP addresses; a user has a fixed address, "
    "or one found from its computer name when it is obtained dynamically.\n"
    "Configure: the protocols, the audit and (for a user) the mailbox settings.";

} // namespace

// Sets up no widgets but the title; the derived constructor makes the fields and the layout. Both
// model and db are held by reference and must outlive the dialog.
CItemEditDlg::CItemEditDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_db(db)
{
    setWindowTitle(Qs(model.Title()));
}

// Called by derived constructors once the form is in the layout, so that the buttons land below
// it. Until then the three button pointers are null.
void CItemEditDlg::AddButtons(QBoxLayout* layout)
{
    auto* box = new QDialogButtonBox(this);
    m_configure = box->addButton(tr("C&onfigure"), QDialogButtonBox::ActionRole);
    m_configure->setObjectName(QStringLiteral("configure"));
    m_ok = box->addButton(tr("OK"), QDialogButtonBox::AcceptRole);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_cancel = box->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton* help = box->addButton(tr("&Help"), QDialogButtonBox::HelpRole);
    // Makes Enter in a text field act as OK.
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &CItemEditDlg::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CItemEditDlg::reject);
    connect(help, &QPushButton::clicked, this, [] { GetNotifier().Show(kHelpText, MsgKind::Info); });
    // The sheet edits the model's temporary item, not a copy. Text typed in this dialog is not
    // read first; it reaches the model on OK.
    connect(m_configure, &QPushButton::clicked, this, [this] {
        CItemPropSheet sheet(m_model.Temp(), m_db, this);
        sheet.exec();
    });
    layout->addWidget(box);
}

// Done, not the message, decides whether the dialog closes. When the base accept is skipped, the
// dialog stays open with its fields as typed, and OK can be pressed again.
void CItemEditDlg::accept()
{
    ReadFields();
    std::string msg = m_model.Ok();
    if (!msg.empty())
        GetNotifier().Show(msg, MsgKind::Error);
    if (m_model.Done())
        QDialog::accept();
}

// --- "Group" / "Corporate" ---

CGroupDlg::CGroupDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent)
    : CItemEditDlg(model, db, parent)
{
    setObjectName(QStringLiteral("groupDialog"));
    const GroupEditData& d = model.group;
    m_enable = new QCheckBox(tr("Enable Group"), this);
    m_enable->setObjectName(QStringLiteral("enable"));
    m_enable->setChecked(d.enabled);
    m_enable->setEnabled(model.EnableEditable());
    m_name = NewEdit(this, "description", int(kItemNameLimit));
    m_name->setText(Qs(d.name));
    m_range = new QCheckBox(tr("Specify the range of the TCP/IP address "), this);
    m_range->setObjectName(QStringLiteral("range"));
    m_first = NewEdit(this, "initialAddress", int(kItemAddressLimit));
    m_last = NewEdit(this, "finalAddress", int(kItemAddressLimit));
    m_first->setToolTip(tr("An IPv4 or IPv6 address, or a prefix such as 10.0.0.0/8 or 2001:db8:1::/64 "
                           "(the final address is then not needed)"));
    m_last->setToolTip(tr("An address of the same family as the initial one"));
    m_range->setChecked(d.rangeSet);
    // Without a range the address fields start empty, whatever the model holds in first and last.
    if (d.rangeSet) {
        m_first->setText(Qs(d.first));
        m_last->setText(Qs(d.last));
    }
    // The box was set before its handler is connected, so the starting state has to be applied by
    // hand here.
    m_first->setEnabled(d.rangeSet);
    m_last->setEnabled(d.rangeSet);
    // Unticking wipes both addresses, so ticking again starts from empty fields rather than the
    // old range.
    connect(m_range, &QCheckBox::toggled, this, [this](bool on) {
        m_first->setEnabled(on);
        m_last->setEnabled(on);
        if (!on) {
            m_first->clear();
            m_last->clear();
        }
    });

    // Created without a parent; addLayout below gives it to the dialog's main layout, which then
    // owns it.
    auto* form = new QFormLayout;
    form->addRow(m_enable);
    form->addRow(tr("Description"), m_name);
    form->addRow(m_range);
    form->addRow(tr("Initial address"), m_first);
    form->addRow(tr("Final address"), m_last);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    AddButtons(layout);
    m_name->setFocus();
}

// Copies the entries unchecked, as the checks belong to the model's Ok. With the range off both
// addresses come out empty, because the constructor left them so or the toggle handler cleared
// them.
void CGroupDlg::ReadFields()
{
    GroupEditData& d = m_model.group;
    d.enabled = m_enable->isChecked();
    d.name = Std(m_name->text());
    d.rangeSet = m_range->isChecked();
    d.first = Std(m_first->text());
    d.last = Std(m_last->text());
}

// --- "User" ---

CUserDlg::CUserDlg(ItemDialogModel& model, AccessDatabase& db, QWidget* parent)
    : CItemEditDlg(model, db, parent)
{
    setObjectName(QStringLiteral("userDialog"));
    const UserEditData& d = model.user;
    m_enable = new QCheckBox(tr("Enable User"), this);
    m_enable->setObjectName(QStringLiteral("enable"));
    m_enable->setChecked(d.enabled);
    m_enable->setEnabled(model.EnableEditable());
    m_name = NewEdit(this, "name", int(kItemNameLimit));
    m_name->setText(Qs(d.name));
    m_login = NewEdit(this, "loginId", int(kItemNameLimit));
    m_login->setText(Qs(d.login));
    m_computer = NewEdit(this, "computerName", int(kItemNameLimit));
    m_computer->setText(Qs(d.computer));
    m_dynamic = new QCheckBox(tr("Obtain TCP/IP address dinamically"), this);
    m_dynamic->setObjectName(QStringLiteral("dynamic"));
    m_dynamic->setChecked(d.dynamic);
    m_address = NewEdit(this, "address", int(kItemAddressLimit));
    m_address->setToolTip(tr("An IPv4 address (10.0.0.5) or an IPv6 address (2001:db8::5)"));
    // A dynamic user's stored address is not shown, which matches the empty, disabled field that
    // ticking the box produces.
    if (!d.dynamic)
        m_address->setText(Qs(d.address));
    m_address->setEnabled(!d.dynamic);
    // Works the opposite way to the group's range box: ticking disables and clears the field.
    // Unticking enables it again but does not bring the old address back.
    connect(m_dynamic, &QCheckBox::toggled, this, [this](bool on) {
        m_address->setEnabled(!on);
        if (on)
            m_address->clear();
    });

    auto* form = new QFormLayout;
    form->addRow(m_enable);
    form->addRow(tr("Name:"), m_name);
    form->addRow(tr("Login Id"), m_login);
    form->addRow(tr("Computer Name"), m_computer);
    form->addRow(m_dynamic);
    form->addRow(tr("TCP/IP-Address"), m_address);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // Must follow addLayout, since the layout stacks its parts in the order they are added.
    AddButtons(layout);
    m_name->setFocus();
}

void CUserDlg::ReadFields()
{
    UserEditData& d = m_model.user;
    d.enabled = m_enable->isChecked();
    d.name = Std(m_name->text());
    d.login = Std(m_login->text());
    d.computer = Std(m_computer->text());
    d.dynamic = m_dynamic->isChecked();
    d.address = d.dynamic ? std::string() : Std(m_address->text());
}

} // namespace vs
