/*
 * Creates line edits and ties small behaviours to them: forced lower case, password echo and
 * wiping, and a label that greys with its control. The helper objects are Qt children of the edit
 * or label they serve, so they go with it and need no delete.
 */
#include "shell/pages/EditHelpers.h"

#include <QEvent>

#include <QValidator>

namespace vs {

namespace {

class LowerCaseValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // input is changed in place and the edit takes the changed text; no key is refused.
    State validate(QString& input, int&) const override
    {
        input = input.toLower();
        return Acceptable;
    }
};

} // namespace

QLineEdit* NewEdit(QWidget* parent, const char* objectName, int maxLength)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(objectName));
    e->setMaxLength(maxLength);
    return e;
}

void MakeLowerCase(QLineEdit* edit)
{
    edit->setValidator(new LowerCaseValidator(edit));
}

QLineEdit* NewPasswordEdit(QWidget* parent, const char* objectName, int maxLength)
{
    QLineEdit* e = NewEdit(parent, objectName, maxLength);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

std::string Std(const QString& s)
{
    return s.toStdString();
}

QString Qs(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string SecretText(const QLineEdit* edit)
{
    QByteArray bytes = edit->text().toUtf8();
    std::string s(bytes.constData(), size_t(bytes.size()));
    bytes.fill('\0');
    return s;
}

void WipeEdit(QLineEdit* edit)
{
    // setText() drops the undo history, whereas clear() can be undone; with blanks put in first,
    // an undo brings back blanks and not the password.
    edit->setText(QString(edit->text().size(), QLatin1Char(' ')));
    edit->clear();
}

namespace {

class EnabledFollower : public QObject {
public:
    EnabledFollower(QWidget* label, QWidget* control) : QObject(label), m_label(label)
    {
        control->installEventFilter(this);
        // The filter sees later changes only, so the present state is copied once.
        label->setEnabled(control->isEnabled());
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange)
            m_label->setEnabled(static_cast<QWidget*>(watched)->isEnabled());
        return false;
    }

private:
    QWidget* m_label;
};

} // namespace

void LabelFollows(QWidget* label, QWidget* control)
{
    new EnabledFollower(label, control);
}

} // namespace vs
