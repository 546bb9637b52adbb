#pragma once
// Text conversions between the pages' widgets and the UI-free models.
#include <QString>

#include <string>

namespace vs {

inline QString Qs(const std::string& s)
{
    return QString::fromStdString(s);
}

inline std::string Ss(const QString& s)
{
    return s.toStdString();
}

} // namespace vs
