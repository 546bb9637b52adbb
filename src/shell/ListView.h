#pragma once
// The traffic list view: a report-style list of the audit records the engine
// posts, with fixed column widths, one row per record, the newest row
// scrolled into view. GUI thread only.
#include <QTreeView>

namespace vs {

class TrafficList;
class TrafficModel;

class ListView : public QTreeView {
    Q_OBJECT
public:
    explicit ListView(TrafficList& list, QWidget* parent = nullptr);
    TrafficModel* Model() const { return m_model; }

private:
    TrafficModel* m_model;
};

} // namespace vs
