#pragma once
// Qt table model over the engine frame's traffic list: seven columns, the
// kind image in column 0, cells split from the entry on demand. The list
// notifies after it changed, so the model keeps its own row count and moves
// it inside the begin/end brackets that views rely on. GUI (engine) thread.
#include <QAbstractTableModel>

namespace vs {

class TrafficList;

class TrafficModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Column 0, Qt::UserRole: the image index of the row's kind (-1: none).
    static constexpr int kImageIndexRole = Qt::UserRole + 1;

    explicit TrafficModel(TrafficList& list, QObject* parent = nullptr);
    ~TrafficModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void OnCleared();
    void OnInserted(size_t row);

    TrafficList& m_list;
    int m_rows = 0;
};

} // namespace vs
