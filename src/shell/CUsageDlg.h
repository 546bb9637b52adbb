#pragma once
// Options > Usage: who used how much, today or over the last 30 days, by
// user, group or protocol: the table `admin usage` prints, from the same
// day files (today's counts are written first, so the table is current).
#include <QDialog>

#include <functional>
#include <string>

class QComboBox;
class QTableWidget;

namespace vs {

class CUsageDlg : public QDialog {
    Q_OBJECT
public:
    // folder: <home>/usage; flush writes today's counts before each reading (may be empty).
    CUsageDlg(std::string folder, std::function<void()> flush, QWidget* parent = nullptr);
    QTableWidget* Table() const { return m_table; }
    QComboBox* Period() const { return m_period; }
    QComboBox* By() const { return m_by; }
    void Refresh();

private:
    std::string m_folder;
    std::function<void()> m_flush;
    QComboBox* m_period = nullptr;
    QComboBox* m_by = nullptr;
    QTableWidget* m_table = nullptr;
};

} // namespace vs
