/*
 * Presents the traffic list to Qt views as a flat table whose cells are fetched from the list when
 * a view asks. The constructor hooks the list's two callbacks, which move the model's own row
 * count inside the notifications Qt needs. The destructor unhooks them, so the list must outlive
 * the model.
 */
#include "shell/TrafficModel.h"

#include "audit/TrafficList.h"
#include "shell/ShellResources.h"

namespace vs {

TrafficModel::TrafficModel(TrafficList& list, QObject* parent)
    : QAbstractTableModel(parent)
    , m_list(list)
    , m_rows(int(list.Rows()))
{
    // These assignments replace whatever handlers the list had, so a list serves one model at a
    // time.
    m_list.onCleared = [this] { OnCleared(); };
    m_list.onInserted = [this](size_t row) { OnInserted(row); };
}

TrafficModel::~TrafficModel()
{
    m_list.onCleared = nullptr;
    m_list.onInserted = nullptr;
}

void TrafficModel::OnCleared()
{
    beginResetModel();
    m_rows = 0;
    endResetModel();
}

void TrafficModel::OnInserted(size_t row)
{
    // Rows are only ever appended; anything else means the two disagree.
    if (int(row) != m_rows) {
        // A reset makes the views read everything again, with the count taken afresh from the
        // list.
        beginResetModel();
        m_rows = int(m_list.Rows());
        endResetModel();
        return;
    }
    // The new row's index equals the old count: with 5 rows, row 5 is announced and m_rows then
    // becomes 6.
    beginInsertRows(QModelIndex(), m_rows, m_rows);
    ++m_rows;
    endInsertRows();
}

int TrafficModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a table.
    return parent.isValid() ? 0 : m_rows;
}

int TrafficModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : TrafficList::kColumns;
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const
{
    // The list changes before it notifies, so m_rows may for a moment exceed what the list holds;
    // the second test keeps such a row from being read.
    if (!index.isValid() || index.row() >= m_rows || size_t(index.row()) >= m_list.Rows())
        return {};
    size_t row = size_t(index.row());
    int col = index.column();
    switch (role) {
    case Qt::DisplayRole:
        // Column 0 shows its image without text.
        if (col == 0)
            return {};
        return QString::fromStdString(m_list.Cell(row, col));
    case Qt::ToolTipRole:
        // The URL and the Command are often wider than their columns.
        if (col >= TrafficList::kColumns - 2)
            return QString::fromStdString(m_list.Cell(row, col));
        return {};
    case Qt::DecorationRole:
        if (col == 0) {
            int image = m_list.Image(row);
            if (image >= 0 && image < KindImages().size())
                return KindImages()[image];
        }
        return {};
    case kImageIndexRole:
        if (col == 0)
            return m_list.Image(row);
        return {};
    default:
        return {};
    }
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= TrafficList::kColumns)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(TrafficColumnHeading(section));
    return {};
}

} // namespace vs
