#pragma once
// Small bindings shared by the item dialogs and pages: text limits, edits
// that type in lower case, and password edits that are never pre-filled and
// are emptied once their text is used.
#include <QLineEdit>
#include <QString>

#include <string>

namespace vs {

QLineEdit* NewEdit(QWidget* parent, const char* objectName, int maxLength);
// Letters typed become lower case.
void MakeLowerCase(QLineEdit* edit);
// Password echo, the limit, never a stored text.
QLineEdit* NewPasswordEdit(QWidget* parent, const char* objectName, int maxLength);
std::string Std(const QString& s);
QString Qs(const std::string& s);
// The edit's text as bytes; the intermediate copy is overwritten.
std::string SecretText(const QLineEdit* edit);
// Empties a password edit (its undo history with it).
void WipeEdit(QLineEdit* edit);
// The label is enabled exactly while control is, so a disabled edit's caption greys with it.
void LabelFollows(QWidget* label, QWidget* control);

} // namespace vs
