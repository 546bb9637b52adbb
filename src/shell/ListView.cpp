#include "shell/ListView.h"

#include "audit/TrafficList.h"
#include "shell/TrafficModel.h"

#include <QHeaderView>
#include <QStyle>

namespace vs {

ListView::ListView(TrafficList& list, QWidget* parent)
    : QTreeView(parent)
    , m_model(new TrafficModel(list, this))
{
    setObjectName(QStringLiteral("trafficList"));
    setModel(m_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setIconSize(QSize(16, 16));
    setIndentation(0);

    QHeaderView* h = header();
    h->setStretchLastSection(false);
    h->setSectionsMovable(false);
    h->setMinimumSectionSize(16);
    for (int c = 0; c < TrafficList::kColumns; ++c) {
        h->setSectionResizeMode(c, QHeaderView::Interactive);
        h->resizeSection(c, TrafficColumnWidth(c));
    }
    // The fixed widths were made for a small 8-point font; the time, the one
    // column whose content is known, gets at least the room to show itself whole.
    const int textMargin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int timeWidth = fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) + 2 * textMargin + 4;
    if (h->sectionSize(1) < timeWidth)
        h->resizeSection(1, timeWidth);

    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int, int last) {
        scrollTo(m_model->index(last, 0));
    });
}

} // namespace vs
