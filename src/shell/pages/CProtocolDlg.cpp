/*
 * Edits one protocol record in a modal dialog. DialogValuesFor turns the record into m_values,
 * Fill shows these, and choosing another protocol name updates m_values and fills the widgets
 * again. On OK the texts are read back and CheckProtocolDialog either returns a message, which
 * keeps the dialog open, or sets the result and the flag telling the caller whether to store it.
 * The table is only read, so the caller does the storing.
 */
#include "shell/pages/CProtocolDlg.h"

#include "platform/Notifier.h"
#include "shell/pages/PageText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace vs {

CProtocolDlg::CProtocolDlg(const ProtocolRecord* table, int index, const ProtocolRecord* existing, QWidget* parent)
    : QDialog(parent)
    , m_table(table)
    , m_index(index)
{
    setWindowTitle(tr("Protocol parameters"));
    setMinimumWidth(360);
    auto* info = new QGroupBox(tr("Protocol info"), this);
    m_name = new QComboBox(info);
    m_name->setObjectName("protocolName");
    // Names are added in choice order, so the combo box index can be used directly as the choice
    // number.
    for (int i = 0; i < kProtocolChoices; ++i)
        m_name->addItem(QString::fromLatin1(ProtocolChoiceAt(i).name));
    m_listen = new QLineEdit(info);
    m_listen->setObjectName("listenPort");
    m_description = new QLineEdit(info);
    m_description->setObjectName("description");
    m_description->setMaxLength(int(kProtocolTextMax));
    auto* infoForm = new QFormLayout(info);
    infoForm->addRow(tr("Name:"), m_name);
    infoForm->addRow(tr("Port:"), m_listen);
    infoForm->addRow(tr("Description:"), m_description);

    auto* type = new QGroupBox(tr("Type"), this);
    m_tcp = new QRadioButton(tr("Tcp"), type);
    m_udp = new QRadioButton(tr("Udp"), type);
    m_tcp->setObjectName("tcp");
    m_udp->setObjectName("udp");
    // Both may be clear while a protocol is being chosen.
    m_tcp->setAutoExclusive(false);
    m_udp->setAutoExclusive(false);
    m_cypher = new QCheckBox(tr("Cypher data"), type);
    m_cypher->setObjectName("cypherData");
    auto* typeRow = new QHBoxLayout(type);
    typeRow->addWidget(m_tcp);
    typeRow->addWidget(m_udp);
    typeRow->addWidget(m_cypher);
    typeRow->addStretch();

    auto* send = new QGroupBox(tr("Send to server"), this);
    m_server = new QLineEdit(send);
    m_server->setObjectName("serverName");
    m_server->setMaxLength(int(kProtocolTextMax));
    m_serverPort = new QLineEdit(send);
    m_serverPort->setObjectName("serverPort");
    auto* sendForm = new QFormLayout(send);
    sendForm->addRow(tr("Server name:"), m_server);
    sendForm->addRow(tr("Port:"), m_serverPort);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("dialogOk");
    connect(buttons, &QDialogButtonBox::accepted, this, &CProtocolDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CProtocolDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(info);
    layout->addWidget(type);
    layout->addWidget(send);
    layout->addWidget(buttons);

    m_values = DialogValuesFor(existing);
    m_cypher->hide(); // it never changes the flags
    Fill(m_values);
    connect(m_name, &QComboBox::currentIndexChanged, this, &CProtocolDlg::OnSelection);
    // With auto-exclusion off, each handler has to clear the other button itself. It also checks
    // its own button again, because a second click on a non-exclusive radio button would switch it
    // off.
    connect(m_tcp, &QRadioButton::clicked, this, [this] {
        m_udp->setChecked(false);
        m_tcp->setChecked(true);
        m_values.udp = false;
    });
    connect(m_udp, &QRadioButton::clicked, this, [this] {
        m_tcp->setChecked(false);
        m_udp->setChecked(true);
        m_values.udp = true;
    });
}

// Writes the values to all widgets and sets which of them can be used. It does not read anything
// back, so typed text that is to survive must be in the values first.
void CProtocolDlg::Fill(const ProtocolDialogValues& v)
{
    // Setting the index would otherwise emit currentIndexChanged and call OnSelection, which calls
    // Fill again.
    const QSignalBlocker block(m_name);
    m_name->setCurrentIndex(v.choice);
    m_listen->setText(Qs(v.listenPort));
    m_serverPort->setText(Qs(v.serverPort));
    m_description->setText(Qs(v.description));
    // Moves the view to the beginning, so that a long description shows its start and not its end.
    m_description->setCursorPosition(0);
    m_server->setText(Qs(v.serverName));
    // Tcp or Udp can be picked by hand only for the generic choice; for the others the buttons
    // just show the value that came with it.
    bool generic = v.choice == kGenericChoice;
    m_tcp->setEnabled(generic);
    m_udp->setEnabled(generic);
    m_tcp->setChecked(!v.udp);
    m_udp->setChecked(v.udp);
    m_cypher->setEnabled(v.choice == ProtocolChoiceByName("telnet"));
}

void CProtocolDlg::OnSelection(int choice)
{
    // The typed server name is saved before the refill. Ports and description are not read here,
    // so Fill replaces what was typed there with the contents of m_values.
    m_values.serverName = Ss(m_server->text());
    SelectProtocolChoice(m_values, choice);
    Fill(m_values);
}

// Reads the text fields only. The choice is already in m_values through OnSelection, and the
// Tcp/Udp flag through the click handlers.
void CProtocolDlg::accept()
{
    m_values.listenPort = Ss(m_listen->text());
    m_values.serverPort = Ss(m_serverPort->text());
    m_values.serverName = Ss(m_server->text());
    m_values.description = Ss(m_description->text());
    // An empty message means the input was accepted. m_index tells the check which table record is
    // being edited, with -1 for a new one.
    std::string msg = CheckProtocolDialog(m_values, m_table, m_index, &m_result, &m_stores);
    if (!msg.empty()) {
        // rfind with position 0 tests whether the message starts with this text, so the wording is
        // part of the logic: if the check phrases it differently, the wrong icon or field may be
        // chosen.
        bool listenFault = msg.rfind("Listen port ", 0) == 0 ||
                           !CheckInteger(m_values.listenPort, kPortMin, kPortMax, nullptr).empty();
        // A message starting with "Listen port " is shown as an error, others as information. The
        // focus goes to the listening port for such a message or when its number fails the range
        // check, and to the server port otherwise.
        GetNotifier().Show(msg, listenFault && msg.rfind("Listen port ", 0) == 0 ? MsgKind::Error : MsgKind::Info);
        (listenFault ? m_listen : m_serverPort)->setFocus();
        return;
    }
    QDialog::accept();
}

} // namespace vs
