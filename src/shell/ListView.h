#pragma once
// The traffic list view: a report-style list of the audit records the engine
// posts, one row per record, the newest row scrolled into view. Columns are
// at least their historic widths and grow to fit their heading and the rows
// shown; the last one takes the rest of the width. GUI thread only.
#include <QTreeView>

namespace vs {

class TrafficList;
class TrafficModel;

class ListView : public QTreeView {
    Q_OBJECT
public:
    explicit ListView(TrafficList& list, QWidget* parent = nullptr);
    TrafficModel* Model() const { return m_model; }
    static constexpr int kUrlWidthBound = 360;

private:
    void FitRows(int first, int last);
    int CellWidth(const QString& text) const;
    TrafficModel* m_model;
};

} // namespace vs
